// Frame watchers: what a watched camera hands over, the track match, the
// copy-on-write registrations and their stop functions, and the wake and
// idle rules of a watched camera.
#include <gtest/gtest.h>

#include "vision/pipeline/camera_fixture.h"

namespace tavrel::vision::pipeline {
namespace {

using detect::Class;

detect::Object Person(img::Rect box, float score = 0.8f) {
  return detect::Object{box, score, Class::kPerson, "person"};
}

track::Track TrackAt(uint64_t id, img::Rect box, track::State s = track::State::kConfirmed, int cls = 0) {
  track::Track t;
  t.id = id;
  t.box = box;
  t.state = s;
  t.cls = cls;
  return t;
}

TEST(WatchedTrack, LargestOverlapAboveHalfAmongLivePersonTracks) {
  const img::Rect box{0, 0, 10, 10};
  // {0, 0, 10, 5} overlaps box by exactly 0.5; {0, 0, 10, 6} by 0.6.
  struct Case {
    const char* name;
    std::vector<track::Track> tracks;
    uint64_t want;
  };
  const Case cases[] = {
      {"none", {}, 0},
      {"exactly one half", {TrackAt(1, {0, 0, 10, 5})}, 0},
      {"above one half", {TrackAt(1, {0, 0, 10, 6})}, 1},
      {"the largest", {TrackAt(1, {0, 0, 10, 6}), TrackAt(2, {0, 0, 10, 9})}, 2},
      {"the first of equals", {TrackAt(1, {0, 0, 10, 8}), TrackAt(2, {0, 2, 10, 10})}, 1},
      {"tentative", {TrackAt(1, box, track::State::kTentative)}, 1},
      {"lost only", {TrackAt(1, box, track::State::kLost)}, 0},
      {"removed only", {TrackAt(1, box, track::State::kRemoved)}, 0},
      {"a vehicle", {TrackAt(1, box, track::State::kConfirmed, 1)}, 0},
      {"lost before a live one", {TrackAt(1, box, track::State::kLost), TrackAt(2, {0, 0, 10, 7})}, 2},
  };
  for (const Case& c : cases) {
    const track::Track* t = WatchedTrack(box, c.tracks);
    EXPECT_EQ(t ? t->id : 0, c.want) << c.name;
  }
}

class WatchTest : public CameraTest {
 protected:
  WatchFn Into(std::vector<WatchFrame>& out) {
    return [this, &out](const WatchFrame& f) {
      std::lock_guard lock(mu);
      out.push_back(f);
    };
  }
  size_t Count(std::vector<WatchFrame>& v) {
    std::lock_guard lock(mu);
    return v.size();
  }
  std::vector<WatchFrame> first, second;
};

TEST_F(WatchTest, AWatcherGetsEveryDetectedFrameWithItsPersonsAndTracks) {
  Build();
  Awake();
  auto stop = p->Watch("cam1", Into(first));
  const img::Rect a{10, 10, 40, 80}, b{100, 10, 130, 80};
  Detect({Person(a, 0.9f), detect::Object{{50, 40, 90, 80}, 0.9f, Class::kVehicle, "car"}});
  Detect({Person(a, 0.85f), Person(b, 0.7f)});
  ASSERT_EQ(Count(first), 2u);
  std::lock_guard lock(mu);
  const WatchFrame& f = first[1];
  EXPECT_EQ(f.camera, "cam1");
  EXPECT_EQ(f.time_ns, clock.NowNs());
  ASSERT_TRUE(f.sd);
  EXPECT_EQ(f.sd->w(), kW);
  EXPECT_FALSE(f.hd);
  EXPECT_EQ(f.degrade, 0);
  ASSERT_EQ(f.persons.size(), 2u) << "persons only, in detector order";
  EXPECT_EQ(f.persons[0].box, a);
  EXPECT_FLOAT_EQ(f.persons[0].score, 0.85f);
  EXPECT_EQ(f.persons[0].track_id, 1u);
  EXPECT_TRUE(f.persons[0].person_id.empty()) << "nobody known";
  EXPECT_EQ(f.persons[1].track_id, 3u) << "the new track, tentative";
  EXPECT_EQ(first[0].persons.size(), 1u);
}

TEST_F(WatchTest, ASecondWatchReplacesTheFirstWhoseStopLeavesItInPlace) {
  Build();
  Awake();
  auto stop1 = p->Watch("cam1", Into(first));
  Detect({});
  auto stop2 = p->Watch("cam1", Into(second));
  Detect({});
  stop1();
  stop1();  // idempotent
  Detect({});
  EXPECT_EQ(Count(first), 1u);
  EXPECT_EQ(Count(second), 2u);
  stop2();
  Detect({});
  EXPECT_EQ(Count(second), 2u);
  stop2();
  auto stop3 = p->Watch("cam1", Into(first));
  stop2();  // a stopped watcher's stop leaves a newer one
  Detect({});
  EXPECT_EQ(Count(first), 2u);
}

TEST_F(WatchTest, AWatchedCameraWakesStaysAwakeAndIdlesOnceStopped) {
  Build();
  Still(2);
  ASSERT_TRUE(rec->Modes().empty()) << "idle";
  auto stop = p->Watch("cam1", Into(first));
  Still(1);  // the wake is taken before the next frame
  ASSERT_EQ(rec->Modes(), std::vector<std::string>{"awake"});
  EXPECT_EQ(Stage("wake").calls, 0u) << "no wake measurement";
  for (int i = 0; i < 15; ++i) Detect({});  // 1.5 s of still frames
  Idle(12s);
  EXPECT_EQ(rec->Modes(), std::vector<std::string>{"awake"}) << "a watched camera never idles";
  EXPECT_GT(Count(first), 0u);
  stop();
  Detect({});
  EXPECT_EQ(rec->Modes(), (std::vector<std::string>{"awake", "idle"}));
}

TEST_F(WatchTest, AWatcherOutlivesItsCameraAndARestartedCameraStartsAwake) {
  auto stop = [&] {
    Build();
    return p->Watch("cam2", Into(first));  // no such camera yet
  }();
  CameraConfig cc{.id = "cam2", .codec = "H264"};
  std::shared_ptr<Camera> c2 = p->AddCamera(cc);
  EXPECT_EQ(c2->mode(), Mode::kAwake);
  p->RemoveCamera("cam2");
  c2 = p->AddCamera(cc);
  EXPECT_EQ(c2->mode(), Mode::kAwake) << "removing the camera kept its watcher";
  stop();
  p->RemoveCamera("cam2");
  EXPECT_EQ(p->AddCamera(cc)->mode(), Mode::kIdle);
}

}  // namespace
}  // namespace tavrel::vision::pipeline

// The tracking stage on a FakeClock with scripted detections.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "vision/geom/zone.h"
#include "vision/lock/lock_testing.h"
#include "vision/pipeline/camera_fixture.h"

namespace tavrel::vision::pipeline {
namespace {

using detect::Class;

detect::Object Obj(Class c, img::Rect box, float score = 0.9f, std::string_view label = "") {
  return detect::Object{box, score, c, label};
}
detect::Object Person(img::Rect box, float score = 0.8f) { return Obj(Class::kPerson, box, score, "person"); }
img::Rect Moved(img::Rect b, float dx) { return {b.x0 + dx, b.y0, b.x1 + dx, b.y1}; }

class TrackingTest : public CameraTest {
 protected:
  // People start here as still people do, without the movement test: these
  // tests are about the life of a track.
  void Build(Config cfg = {}, CameraConfig cc = {}) {
    cfg.report_still_people = true;
    CameraTest::Build(std::move(cfg), std::move(cc));
  }
  // Empty frames until the tracker has removed every track (4 s unseen).
  void Vanish() {
    for (int i = 0; i < 45; ++i) Detect({});
  }
};

TEST_F(TrackingTest, APersonStartsReportsEverySecondWithEveryPointAndEndsOnAnEmptyFrame) {
  Build();
  Awake();
  const img::Rect box{40, 20, 60, 80};
  Detect({Person(box)});
  EXPECT_TRUE(Of(kind::kTrackStarted).empty()) << "a tentative track is never started";
  EXPECT_EQ(rec->Modes().back(), "focus") << "a pending person already counts as present";

  Detect({Person(box, 0.75f)});
  std::vector<Observation> started = Of(kind::kTrackStarted);
  ASSERT_EQ(started.size(), 1u);
  const Observation& s = started[0];
  EXPECT_EQ(s.track_id, 1u);
  EXPECT_EQ(s.cls, "person");
  EXPECT_EQ(s.label, "person");
  EXPECT_FLOAT_EQ(s.score, 0.8f) << "the best score while pending";
  EXPECT_TRUE(s.path.empty());
  ASSERT_TRUE(s.frame);
  EXPECT_EQ(s.frame->w(), kW);
  ASSERT_TRUE(s.box);
  EXPECT_FLOAT_EQ(s.box->x0, 0.25f);
  EXPECT_FLOAT_EQ(s.box->y1, 80.0f / 90);
  EXPECT_FALSE(s.frame_hd);

  for (int i = 1; i <= 9; ++i) Detect({Person(Moved(box, float(i)))});
  EXPECT_TRUE(Of(kind::kTrackUpdated).empty()) << "900 ms after the start";
  Detect({Person(Moved(box, 10))});
  std::vector<Observation> up = Of(kind::kTrackUpdated);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].time_ns - s.time_ns, 1'000'000'000);
  ASSERT_EQ(up[0].path.size(), 11u) << "every point from the start on";
  EXPECT_EQ(up[0].path.front().ts_ms, s.ts_ms);
  EXPECT_FLOAT_EQ(up[0].path.front().x, 50.0f / 160);
  EXPECT_FLOAT_EQ(up[0].path.back().x, 60.0f / 160);
  EXPECT_FLOAT_EQ(up[0].path.back().y, 80.0f / 90);
  EXPECT_DOUBLE_EQ(up[0].duration_s, 1.1);

  for (int i = 11; i <= 20; ++i) Detect({Person(Moved(box, float(i)))});
  up = Of(kind::kTrackUpdated);
  ASSERT_EQ(up.size(), 2u);
  EXPECT_EQ(up[1].path.size(), 10u) << "only the points since the last report";
  Detect({Person(Moved(box, 21))});

  Vanish();
  std::vector<Observation> ended = Of(kind::kTrackEnded);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].track_id, 1u);
  EXPECT_EQ(ended[0].path.size(), 1u) << "the point after the last report";
  EXPECT_DOUBLE_EQ(ended[0].duration_s, 2.2) << "first to last seen";
  ASSERT_TRUE(ended[0].identity);
  EXPECT_EQ(ended[0].identity->kind, "pending");
  EXPECT_EQ(rec->Modes().back(), "awake");
  EXPECT_EQ(cam->Stats().tracks, 0);
  EXPECT_EQ(Stage("track").calls, det->calls());
}

TEST_F(TrackingTest, ATrackThatNeverStartedLeavesNothing) {
  Build();
  Awake();
  // Confirmed, but its best score stays under the person score of 0.7.
  for (int i = 0; i < 5; ++i) Detect({Person({40, 20, 60, 80}, 0.65f)});
  EXPECT_EQ(cam->Stats().tracks, 1);
  Vanish();
  EXPECT_TRUE(Kinds().empty());
  EXPECT_EQ(cam->Stats().tracks, 0);
}

TEST_F(TrackingTest, ZonesGateOnlyTheStart) {
  CameraConfig cc;
  cc.zones.push_back(geom::PolygonZone({{0, 0}, {0.5, 0}, {0.5, 1}, {0, 1}}).Compile());
  Build({}, cc);
  Awake();
  img::Rect in{30, 20, 50, 80}, out{110, 20, 130, 80};  // feet at x 0.25 and 0.75
  for (int i = 0; i < 3; ++i) Detect({Person(in), Person(out)});
  std::vector<Observation> started = Of(kind::kTrackStarted);
  ASSERT_EQ(started.size(), 1u);
  uint64_t id = started[0].track_id;
  // The started one walks out of the zone and keeps reporting.
  for (int i = 1; i <= 30; ++i) Detect({Person(Moved(in, float(2 * i))), Person(out)});
  EXPECT_EQ(Of(kind::kTrackStarted).size(), 1u);
  std::vector<Observation> up = Of(kind::kTrackUpdated);
  ASSERT_FALSE(up.empty());
  EXPECT_EQ(up.back().track_id, id);
  EXPECT_GT(up.back().path.back().x, 0.5f);
  for (const Observation& o : up) EXPECT_EQ(o.track_id, id);
}

TEST_F(TrackingTest, AVehicleIsSeenRightAfterItStartsAndKeepsNoOneInFocus) {
  Build();
  Awake();
  Detect({Obj(Class::kVehicle, {10, 40, 70, 80}, 0.9f, "car")});
  Detect({Obj(Class::kVehicle, {11, 40, 71, 80}, 0.85f, "car")});
  ASSERT_EQ(Kinds(), (std::vector<std::string>{"track_started", "vehicle_seen"}));
  std::vector<Observation> all = rec->All();
  const Observation& seen = all.back();
  EXPECT_EQ(seen.cls, "vehicle");
  EXPECT_EQ(seen.label, "car");
  EXPECT_FLOAT_EQ(seen.score, 0.85f);
  EXPECT_TRUE(seen.frame);
  EXPECT_EQ(rec->Modes(), std::vector<std::string>{"awake"});
}

TEST_F(TrackingTest, AnimalsOfTheTrackedLabelsOnlyAndAtMost32AFrame) {
  CameraConfig cc;
  cc.animals = {"cat"};
  Build({}, cc);
  cam->SetAnimals({"dog"});  // replaces the configuration's list
  Awake();
  std::vector<detect::Object> dets;
  auto at = [](int i) {
    float x = float(i % 20) * 8, y = float(i / 20) * 12;
    return img::Rect{x, y, x + 6, y + 10};
  };
  int i = 0;
  for (const char* near_miss : {"Dog", "dog ", "do", "cat"})
    for (int k = 0; k < 25; ++k) dets.push_back(Obj(Class::kAnimal, at(i++), 0.9f, near_miss));
  for (int k = 0; k < 33; ++k) dets.push_back(Obj(Class::kAnimal, at(i++), 0.9f, "dog"));
  ASSERT_EQ(dets.size(), 133u);
  Detect(dets);
  EXPECT_EQ(cam->Stats().tracks, 32);
  Detect(dets);
  std::vector<Observation> started = Of(kind::kTrackStarted);
  ASSERT_EQ(started.size(), 32u) << "the 33rd dog is dropped";
  for (const Observation& o : started) {
    EXPECT_EQ(o.label, "dog");
    EXPECT_EQ(o.cls, "animal");
  }
}

TEST_F(TrackingTest, ARegionIsOccupiedFromItsThresholdAndClearsBelowHalfOfIt) {
  CameraConfig cc;
  cc.regions.push_back(RegionConfig{"walk", Box{0, 0, 1, 1}, 0.4f});
  Build({}, cc);
  Awake();
  // Coverage of a box from the left edge: 32 sample columns 5 px apart.
  auto cover = [&](float x1) {
    for (int i = 0; i < 3; ++i) Detect({Obj(Class::kObject, {0, 0, x1, 90}, 0.9f, "box")});
  };
  cover(60);  // 12/32
  EXPECT_TRUE(Of(kind::kRegionOccupancy).empty());
  cover(65);  // 13/32
  cover(35);  // 7/32: above half the threshold
  std::vector<Observation> occ = Of(kind::kRegionOccupancy);
  ASSERT_EQ(occ.size(), 1u);
  EXPECT_EQ(occ[0].region, "walk");
  EXPECT_EQ(occ[0].occupied, true);
  EXPECT_FLOAT_EQ(occ[0].occupancy, 13.0f / 32);
  cover(30);  // 6/32
  occ = Of(kind::kRegionOccupancy);
  ASSERT_EQ(occ.size(), 2u);
  EXPECT_EQ(occ[1].occupied, false);
  EXPECT_FLOAT_EQ(occ[1].occupancy, 6.0f / 32);
}

TEST_F(TrackingTest, PeopleNearAnArmedLockGuardAndPeopleElsewhereFocus) {
  CameraConfig cc;
  cc.locks.push_back(lock::testing::ObjectLock("bike", {0.4f, 0.4f, 0.5f, 0.6f}));
  Build({}, cc);
  Awake();
  // Standing on the lock box.
  const img::Rect on{0.42f * kW, 0.3f * kH, 0.48f * kW, 0.6f * kH};
  for (int i = 0; i < 3; ++i) Detect({Person(on)});
  EXPECT_EQ(rec->Modes(), (std::vector<std::string>{"awake", "focus", "guard"}));
  std::vector<Observation> people = Of(kind::kLockPeople);
  ASSERT_FALSE(people.empty());
  ASSERT_FALSE(people[0].people.empty());
  EXPECT_EQ(people[0].people[0].lock_id, "bike");
  Vanish();
  EXPECT_EQ(rec->Modes().back(), "awake");
  people = Of(kind::kLockPeople);
  EXPECT_TRUE(people.back().people.empty()) << "one empty list when they have gone";
}

TEST_F(TrackingTest, RemovingTheCameraEndsEveryStartedTrack) {
  Build();
  Awake();
  for (int i = 0; i < 2; ++i) {
    Detect({Person({10, 20, 30, 80}), Obj(Class::kVehicle, {90, 40, 150, 80}, 0.9f, "car"),
            Person({60, 20, 80, 80}, 0.65f)});
  }
  ASSERT_EQ(Of(kind::kTrackStarted).size(), 2u);
  p->RemoveCamera("cam1");
  std::set<uint64_t> ended;
  for (const Observation& o : Of(kind::kTrackEnded)) ended.insert(o.track_id);
  EXPECT_EQ(ended, (std::set<uint64_t>{1, 2})) << "the pending third leaves nothing";
}

TEST_F(TrackingTest, ClosingThePipelineEndsEveryStartedTrack) {
  Build();
  Awake();
  for (int i = 0; i < 2; ++i) Detect({Person({10, 20, 30, 80})});
  p->Close();
  EXPECT_EQ(Of(kind::kTrackEnded).size(), 1u);
}

TEST_F(TrackingTest, NoFramesAgeTheTracksOutAndEndThem) {
  Build();
  Awake();
  for (int i = 0; i < 2; ++i) Detect({Person({10, 20, 30, 80})});
  Idle(6s);
  EXPECT_EQ(Of(kind::kTrackEnded).size(), 1u);
  EXPECT_EQ(rec->Modes().back(), "awake") << "no track left: out of focus";
}

TEST_F(TrackingTest, BadBoxesAreDroppedOrHeldToThePicture) {
  Build();
  Awake();
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::vector<detect::Object> dets{
      Person({nan, 20, 30, 80}),     Person({10, 20, inf, 80}),     Person({30, 20, 10, 80}),
      Person({200, 20, 300, 80}),    Person({10, -inf, 30, 80}),    Person({140, 20, 200, 120}, 0.9f),
      Obj(Class(7), {0, 0, 20, 20}), Person({10, 20, 30, 80}, nan),
  };
  for (int i = 0; i < 1000; ++i) dets.push_back(Person({float(i % 160), float(i % 90), float(i % 160) + 4, 90}, 0.7f));
  for (int i = 0; i < 3; ++i) Detect(dets);
  EXPECT_EQ(cam->Stats().detections_dropped, 3u * 6);
  EXPECT_LE(cam->Stats().tracks, int(track::kMaxTracks));
  bool clipped = false;
  for (const Observation& o : rec->All()) {
    if (!o.box) continue;
    EXPECT_GE(o.box->x0, 0);
    EXPECT_LE(o.box->x1, 1);
    EXPECT_LE(o.box->y1, 1);
    clipped |= o.box->x0 == 140.0f / 160 && o.box->x1 == 1 && o.box->y1 == 1;
  }
  EXPECT_TRUE(clipped) << "the box over the edge starts, held to the picture";
}

TEST_F(TrackingTest, AYoungTrackWantsHDForFourSeconds) {
  std::mutex m;
  std::vector<std::pair<bool, int64_t>> wants;
  CameraConfig cc;
  cc.hd_demand = [&](bool on) {
    std::lock_guard lock(m);
    wants.emplace_back(on, clock.NowNs());
  };
  Build({}, cc);
  Awake();
  const img::Rect box{40, 20, 60, 80};
  for (int i = 0; i < 2; ++i) Detect({Person(box)});
  int64_t start = Of(kind::kTrackStarted).at(0).time_ns;
  for (int i = 0; i < 41; ++i) Detect({Person(box)});
  std::lock_guard lock(m);
  ASSERT_EQ(wants.size(), 2u);
  EXPECT_TRUE(wants[0].first);
  EXPECT_EQ(wants[0].second, start);
  EXPECT_FALSE(wants[1].first);
  EXPECT_EQ(wants[1].second - start, 4'000'000'000) << "still wanted at 3.9 s";
}

TEST_F(TrackingTest, WithoutHDDemandNoTrackWantsHD) {
  Build();
  Awake();
  for (int i = 0; i < 3; ++i) Detect({Person({40, 20, 60, 80})});
  ASSERT_EQ(Of(kind::kTrackStarted).size(), 1u);
  EXPECT_FALSE(cam->Stats().hd.wanted);
}

}  // namespace
}  // namespace tavrel::vision::pipeline

// The locked object's own track leaving home, on painted scenes: a red
// suitcase, its track and where it is carried.
#include <gtest/gtest.h>

#include <cmath>

#include "vision/lock/lock_steps.h"
#include "vision/lock/lock_testing.h"

namespace tavrel::lock {
namespace {

using namespace std::chrono_literals;
using testing::ObjectLock;
using testing::Rig;
using testing::Thing;

constexpr Rect kHome{0.1f, 0.5f, 0.2f, 0.7f};
// The home box is 36 pixels high and a suitcase 0.65 m: pixels per metre.
constexpr double kPpm = 0.2 * 180 / 0.65;
constexpr uint64_t kOwn = 9;

Rect Carried(double m) { return Shifted(kHome, float(m * kPpm / 320), 0); }

// A rig whose suitcase lock knows the object and its own track.
struct SuitcaseRig : Rig {
  explicit SuitcaseRig(bool moved, bool removed, std::string label = "suitcase") {
    scene.objects = {{kHome, {200, 30, 30}}};
    Repaint();
    Lock l = ObjectLock("s", kHome, "suitcase");
    l.moved = moved;
    l.removed = removed;
    Set({l}, DayReference());
    Frame(0, {Thing(kOwn, label, kHome)});
    for (int i = 0; i < 5; ++i) Frame(200, {Thing(kOwn, label, kHome)});
  }
  // The suitcase (painted, and its track) m metres to the right of home.
  UpdateResult Move(double m, bool paint = true) {
    if (paint) {
      scene.objects = {{Carried(m), {200, 30, 30}}};
      Repaint();
    }
    return Frame(200, {Thing(kOwn, "suitcase", Carried(m))});
  }
};

TEST(SelfLeavingTest, TheOwnTrackIsLearnedOnHomeIncludingItsFamily) {
  SuitcaseRig rig(true, true);
  EXPECT_TRUE(rig.monitor.state("s")->self_tracks.contains(kOwn));
  EXPECT_EQ(rig.monitor.state("s")->self_track, kOwn);

  Rig bike;
  Lock l = ObjectLock("b", kHome, "bicycle");
  l.moved = true;
  bike.Set({l}, bike.DayReference());
  const std::vector<Track> tracks{Thing(1, "motorcycle", kHome), Thing(2, "car", kHome)};
  for (int i = 0; i < 4; ++i) bike.Frame(200, tracks);  // the first frame's step is 0: 0.6 s
  EXPECT_FALSE(bike.monitor.state("b")->self_tracks.contains(1));
  bike.Frame(200, tracks);
  EXPECT_TRUE(bike.monitor.state("b")->self_tracks.contains(1));
  EXPECT_FALSE(bike.monitor.state("b")->self_tracks.contains(2));
}

TEST(SelfLeavingTest, CandidateOwnTracksStartOverBeyondSixtyFour) {
  SuitcaseRig rig(true, true);
  std::vector<Track> many;
  for (uint64_t i = 100; i < 300; ++i) many.push_back(Thing(i, "suitcase", kHome));
  for (int i = 0; i < 3; ++i) {
    rig.Frame(200, many);
    EXPECT_LE(rig.monitor.state("s")->self_on.size(), kMaxSelfOn + 1);
  }
}

TEST(SelfLeavingTest, CarriedAwayTheLockConcludesAtOnce) {
  struct Case {
    const char* name;
    bool moved, removed;
    EventKind want;
    State state;
  } cases[] = {
      {"removals reported", true, true, EventKind::kRemoved, State::kRemoved},
      {"only moves reported", true, false, EventKind::kMoved, State::kMoved},
  };
  for (const Case& c : cases) {
    SuitcaseRig rig(c.moved, c.removed);
    for (const double m : {0.75, 1.5, 2.25}) {
      EXPECT_TRUE(rig.Move(m).events.empty()) << c.name << " " << m;
      EXPECT_EQ(rig.monitor.state("s")->leave_id, kOwn) << c.name;
    }
    const UpdateResult r = rig.Move(3.0);
    EXPECT_TRUE(r.changed);
    ASSERT_EQ(r.events.size(), 1u) << c.name;
    const Event& e = r.events[0];
    EXPECT_EQ(e.kind, c.want) << c.name;
    EXPECT_EQ(e.lock_id, "s");
    EXPECT_EQ(e.track_id, kOwn);
    EXPECT_EQ(e.at_ms, rig.now_ms);
    EXPECT_NEAR(e.meters, 3.0, 0.01) << c.name;
    EXPECT_NEAR(e.shift, 3.0 * kPpm / 320 / std::hypot(0.1, 0.2), 0.01) << c.name;
    EXPECT_EQ(rig.StateOf("s"), c.state);
    EXPECT_EQ(rig.monitor.state("s")->leave_id, 0u);
    // Concluded: nothing more from the same track.
    EXPECT_TRUE(rig.Move(4.0).events.empty());
  }
}

TEST(SelfLeavingTest, PutDownNearbyAndStillForTwoSecondsIsMoved) {
  SuitcaseRig rig(true, true);
  EXPECT_TRUE(rig.Move(0.9).events.empty());
  const int64_t down = rig.now_ms;
  UpdateResult r;
  while (r.events.empty() && rig.now_ms < down + 5'000) r = rig.Move(0.9);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].kind, EventKind::kMoved);
  EXPECT_NEAR(r.events[0].meters, 0.9, 0.01);
  // Still from the first frame away: 2 s of frame steps.
  EXPECT_EQ(rig.now_ms - down, 1'800);
  EXPECT_EQ(rig.StateOf("s"), State::kMoved);
}

TEST(SelfLeavingTest, ItsTrackLostForASecondIsRemovedButNotOnFramesWithoutDetection) {
  SuitcaseRig rig(true, true);
  rig.Move(1.0);
  rig.scene.objects.clear();
  rig.Repaint();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(rig.Frame(200, {}, {}, false, /*look_only=*/true).events.empty());
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(rig.Frame(200).events.empty());
  const UpdateResult r = rig.Frame(200);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].kind, EventKind::kRemoved);
  EXPECT_NEAR(r.events[0].meters, 1.0, 0.01);  // where it was last seen
}

TEST(SelfLeavingTest, ATrackLeavingWhileTheObjectStaysHomeWasNotTheObject) {
  SuitcaseRig rig(true, true);
  for (int i = 1; i <= 12; ++i) EXPECT_TRUE(rig.Move(0.5 * i, /*paint=*/false).events.empty());
  EXPECT_FALSE(rig.monitor.state("s")->self_tracks.contains(kOwn));
  EXPECT_EQ(rig.monitor.state("s")->leave_id, 0u);
  EXPECT_EQ(rig.StateOf("s"), State::kInPlace);  // the object never left home
}

TEST(SelfLeavingTest, LocksThatReportNeitherMovesNorRemovalsNeverFollow) {
  SuitcaseRig rig(false, false);
  for (int i = 1; i <= 12; ++i) EXPECT_TRUE(rig.Move(0.5 * i).events.empty());
  EXPECT_EQ(rig.monitor.state("s")->leave_id, 0u);
}

TEST(SelfLeavingTest, ACameraMoveRestartsAConcludedLock) {
  SuitcaseRig rig(true, true);
  for (const double m : {0.75, 1.5, 2.25, 3.0}) rig.Move(m);
  ASSERT_EQ(rig.StateOf("s"), State::kRemoved);
  rig.scene.shift_x = 14;
  rig.Repaint();
  UpdateResult r;
  for (int i = 0; i < 50 && r.events.empty(); ++i) r = rig.Frame(200);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].kind, EventKind::kCameraMoved);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(rig.StateOf("s"), State::kUnknown);
  EXPECT_FALSE(rig.monitor.state("s")->obj->Learned());
}

}  // namespace
}  // namespace tavrel::lock

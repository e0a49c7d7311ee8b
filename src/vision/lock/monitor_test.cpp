#include "vision/lock/monitor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vision/lock/lock_testing.h"

namespace tavrel::lock {
namespace {

using namespace std::chrono_literals;
using testing::ObjectLock;
using testing::Person;
using testing::Rig;
using testing::ZoneLock;

constexpr Rect kBox{0.4f, 0.4f, 0.5f, 0.6f};
// A person standing on the lock box.
const Track kOnBox = Person(1, {0.42f, 0.3f, 0.48f, 0.6f});

std::vector<State> States(const Monitor& m) {
  std::vector<State> out;
  for (const Status& s : m.Statuses()) out.push_back(s.state);
  return out;
}

TEST(MonitorTest, FirstStepIsZeroGapsCountTwoSecondsAndTimeGoingBackCountsNothing) {
  Rig rig;
  Lock l = ObjectLock("a", kBox);
  l.loiter = 3s;
  rig.Set({l});
  rig.Frame(0, {kOnBox});
  EXPECT_EQ(rig.monitor.state("a")->loiter.at(1), 0ms);
  rig.Frame(10'000, {kOnBox});
  EXPECT_EQ(rig.monitor.state("a")->loiter.at(1), 2s);
  rig.Frame(-5'000, {kOnBox});
  EXPECT_EQ(rig.monitor.state("a")->loiter.at(1), 2s);
  EXPECT_EQ(rig.Count(EventKind::kLoitering), 0u);
  rig.Frame(1'000, {kOnBox});
  EXPECT_EQ(rig.Count(EventKind::kLoitering), 1u);
}

TEST(MonitorTest, DayToNightSuspendsVerdictsForTenSecondsWhilePeopleEventsStillFire) {
  Rig rig;
  Lock l = ObjectLock("a", kBox);
  l.touched = true;
  rig.Set({l});
  for (int i = 0; i < 4; ++i) {
    rig.Frame(500);
    EXPECT_FALSE(rig.monitor.suspended());
  }
  rig.scene.night = true;
  rig.Repaint();
  const int64_t dark = rig.now_ms + 500;
  while (rig.now_ms + 500 < dark + 10'000) {
    rig.Frame(500, {kOnBox});
    EXPECT_TRUE(rig.monitor.suspended()) << rig.now_ms - dark;
  }
  EXPECT_EQ(rig.Count(EventKind::kTouched), 1u);
  rig.Frame(500, {kOnBox});
  EXPECT_EQ(rig.now_ms, dark + 10'000);
  EXPECT_FALSE(rig.monitor.suspended());
}

TEST(MonitorTest, SceneChangeSuspendsForTenSeconds) {
  Rig rig;
  rig.Set({ObjectLock("a", kBox)});
  rig.Frame(0);
  rig.Frame(1'000, {}, {}, /*scene_change=*/true);
  EXPECT_TRUE(rig.monitor.suspended());
  rig.Frame(9'999);
  EXPECT_TRUE(rig.monitor.suspended());
  rig.Frame(1);
  EXPECT_FALSE(rig.monitor.suspended());
}

TEST(MonitorTest, ViewShiftedSixCellsForTenSecondsIsOneCameraMovedAndReArmsOnAMatchingView) {
  Rig rig;
  Lock zone = ZoneLock("z", {0.1f, 0.1f, 0.3f, 0.3f});
  Lock disarmed = ObjectLock("off", kBox);
  disarmed.armed = false;
  rig.Set({ObjectLock("a", kBox), zone, disarmed});
  rig.Frame(0);
  rig.scene.shift_x = 12;  // 6 cells of a 320-pixel picture
  rig.Repaint();
  // Shifted since just after the last matching frame: 9.9 s in 99 steps.
  for (int i = 0; i < 99; ++i) {
    const UpdateResult r = rig.Frame(100);
    ASSERT_TRUE(r.events.empty()) << i;
    EXPECT_TRUE(rig.monitor.suspended());
  }
  const UpdateResult r = rig.Frame(100);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].kind, EventKind::kCameraMoved);
  EXPECT_EQ(r.events[0].lock_id, "");
  EXPECT_EQ(r.events[0].at_ms, rig.now_ms);
  EXPECT_EQ(States(rig.monitor), (std::vector<State>{State::kUnknown, State::kUnknown, State::kDisarmed}));
  // Reported once: the shifted view is now the reference.
  for (int i = 0; i < 150; ++i) rig.Frame(100);
  EXPECT_EQ(rig.Count(EventKind::kCameraMoved), 1u);
  EXPECT_FALSE(rig.monitor.suspended());
  // The report re-armed when the view matched: moving back is a new move.
  rig.scene.shift_x = 0;
  rig.Repaint();
  for (int i = 0; i < 100; ++i) rig.Frame(100);
  EXPECT_EQ(rig.Count(EventKind::kCameraMoved), 2u);
}

TEST(MonitorTest, ViewShiftedFourCellsMovesEveryLockBoxWithoutAnEvent) {
  Rig rig;
  Lock zone = ZoneLock("z", {0.3f, 0.3f, 0.5f, 0.7f});
  zone.entered = true;
  rig.Set({zone});
  rig.Frame(0);
  rig.scene.shift_x = 8;  // 4 cells
  rig.Repaint();
  // Feet at x 0.51: outside the drawn zone, inside it as the view lies now.
  const Track p = Person(7, testing::Standing(0.51f, 0.6f, 0.3f));
  for (int i = 0; i < 3; ++i) rig.Frame(100, {p});
  EXPECT_EQ(rig.monitor.dx(), 4.0f / 160) << rig.monitor.dy();
  EXPECT_EQ(rig.monitor.dy(), 0.0f);
  EXPECT_FALSE(rig.monitor.suspended());
  ASSERT_EQ(rig.events.size(), 1u);
  EXPECT_EQ(rig.events[0].kind, EventKind::kZoneEntered);
}

TEST(MonitorTest, SetLocksKeepsStateOnlyForTheSameBoxClassAndKind) {
  struct Case {
    const char* name;
    void (*change)(Lock&);
    bool kept;
  } cases[] = {
      {"new sensitivity", [](Lock& l) { l.sensitivity = Sensitivity::kHigh; }, true},
      {"new near range and events", [](Lock& l) { l.near_meters = 2, l.moved = true; }, true},
      {"box moved by one step", [](Lock& l) { l.box.x1 = std::nextafter(l.box.x1, 1.0f); }, false},
      {"new class", [](Lock& l) { l.cls = "chair"; }, false},
      {"new kind", [](Lock& l) { l.kind = LockKind::kZone; }, false},
  };
  for (const Case& c : cases) {
    Rig rig;
    Lock l = ObjectLock("a", kBox);
    rig.Set({l}, rig.DayReference());
    const int64_t set_at = rig.now_ms;
    ASSERT_FALSE(rig.monitor.state("a")->refs[0].empty());
    rig.now_ms += 5'000;
    c.change(l);
    rig.Set({l});  // no pictures this time
    const LockState* s = rig.monitor.state("a");
    EXPECT_EQ(s->since_ms, c.kept ? set_at : rig.now_ms) << c.name;
    EXPECT_EQ(!s->refs[0].empty(), c.kept) << c.name;
    EXPECT_EQ(s->def.sensitivity, l.sensitivity) << c.name;
  }
}

TEST(MonitorTest, TheSameLockSetEveryFrameLosesNothing) {
  Rig rig;
  Lock l = ObjectLock("a", kBox);
  l.loiter = 3s;
  for (int i = 0; i < 4; ++i) {
    rig.Set({l}, rig.DayReference());
    rig.Frame(1'000, {kOnBox});
  }
  EXPECT_EQ(rig.Count(EventKind::kLoitering), 1u);
  EXPECT_EQ(rig.monitor.state("a")->refs[0].at(0).at_ms, 1'000'000);  // the first picture kept
}

TEST(MonitorTest, ArmingAndDisarmingKeepSinceAsTheStateChanges) {
  Rig rig;
  Lock l = ObjectLock("a", kBox);
  rig.Set({l});
  l.armed = false;
  rig.now_ms = 2'000'000;
  rig.Set({l});
  EXPECT_EQ(rig.monitor.Statuses(), (std::vector<Status>{{"a", State::kDisarmed, 2'000'000}}));
  rig.now_ms = 3'000'000;
  rig.Set({l});  // disarmed again: since stays
  EXPECT_EQ(rig.monitor.Statuses(), (std::vector<Status>{{"a", State::kDisarmed, 2'000'000}}));
  l.armed = true;
  rig.now_ms = 4'000'000;
  rig.Set({l});
  EXPECT_EQ(rig.monitor.Statuses(), (std::vector<Status>{{"a", State::kUnknown, 4'000'000}}));
  // A disarmed lock is never evaluated.
  l.armed = false;
  l.loiter = 1s;
  rig.Set({l});
  for (int i = 0; i < 5; ++i) rig.Frame(1'000, {kOnBox});
  EXPECT_TRUE(rig.events.empty());
  EXPECT_TRUE(rig.monitor.state("a")->loiter.empty());
}

TEST(MonitorTest, OwnReferencesRestartALockOnlyWhenTheirTimeChanges) {
  Rig rig;
  const Lock l = ObjectLock("a", kBox);
  const Lock chair = ObjectLock("c", kBox, "chair");
  auto own = [&](int64_t at_ms) {
    References refs = rig.DayReference();
    refs.own["a"] = {rig.pic.Clone(), at_ms};
    refs.own["c"] = {rig.pic.Clone(), at_ms};
    return refs;
  };
  rig.Set({l, chair}, own(100));
  EXPECT_EQ(rig.monitor.state("a")->own_at_ms, 100);
  EXPECT_EQ(rig.monitor.state("a")->refs[0][0].at_ms, 100);  // the own picture, not the day picture
  EXPECT_EQ(rig.monitor.state("c")->obj->sigs[0].at(0).at_ms, 100);
  rig.Frame(1'000, {kOnBox});
  rig.Set({l, chair}, own(100));  // the same time again: nothing changes
  EXPECT_EQ(rig.monitor.state("a")->touch_for.size(), 1u);
  const int64_t since = rig.monitor.state("a")->since_ms;
  rig.now_ms += 1'000;
  rig.Set({l, chair}, own(200));  // a new picture: the lock starts over
  EXPECT_TRUE(rig.monitor.state("a")->touch_for.empty());
  EXPECT_EQ(rig.monitor.state("a")->since_ms, rig.now_ms);
  EXPECT_NE(since, rig.now_ms);
  EXPECT_EQ(rig.monitor.state("a")->own_at_ms, 200);
  EXPECT_EQ(rig.monitor.state("c")->obj->sigs[0].at(0).at_ms, 200);
}

TEST(MonitorTest, AnOwnReferenceWithoutPictureKeepsTheCameraPicturesAway) {
  Rig rig;
  References refs = rig.DayReference();
  refs.night = rig.pic.Clone();
  refs.own["a"] = {};
  refs.own["c"] = {};
  rig.Set({ObjectLock("a", kBox), ObjectLock("c", kBox, "chair"), ObjectLock("b", kBox)}, refs);
  EXPECT_TRUE(rig.monitor.state("a")->refs[0].empty());
  EXPECT_TRUE(rig.monitor.state("a")->refs[1].empty());
  EXPECT_FALSE(rig.monitor.state("c")->obj->Learned());
  EXPECT_FALSE(rig.monitor.state("b")->refs[0].empty());
  EXPECT_FALSE(rig.monitor.state("b")->refs[1].empty());
}

TEST(MonitorTest, OnlyArmedObjectLocksWithoutAVerdictAskForALook) {
  Rig rig;
  Lock off = ObjectLock("off", kBox);
  off.armed = false;
  rig.Set({ZoneLock("z", kBox), off});
  EXPECT_FALSE(rig.monitor.NeedsLook());
  rig.Set({ZoneLock("z", kBox), off, ObjectLock("a", kBox)});
  EXPECT_TRUE(rig.monitor.NeedsLook());
}

TEST(MonitorTest, RereferenceForgetsReferencesAndIgnoresUnknownIds) {
  Rig rig;
  rig.Set({ObjectLock("a", kBox), ObjectLock("c", kBox, "chair")}, rig.DayReference());
  rig.monitor.Rereference("nope", rig.now_ms);
  rig.monitor.Rereference("", rig.now_ms);
  EXPECT_FALSE(rig.monitor.state("a")->refs[0].empty());
  rig.monitor.Rereference("a", rig.now_ms);
  rig.monitor.Rereference("c", rig.now_ms);
  EXPECT_TRUE(rig.monitor.state("a")->refs[0].empty());
  EXPECT_FALSE(rig.monitor.state("c")->obj->Learned());
  EXPECT_FALSE(rig.monitor.state("c")->obj->home_set);
}

TEST(MonitorTest, NothingHappensWithoutLocksOrPicture) {
  Rig rig;
  EXPECT_TRUE(rig.Frame(100, {kOnBox}).events.empty());
  Lock l = ObjectLock("a", kBox);
  l.loiter = 1s;
  rig.Set({l});
  rig.pic = img::RGB();
  for (int i = 0; i < 3; ++i) rig.Frame(1'000, {kOnBox});
  EXPECT_TRUE(rig.monitor.state("a")->loiter.empty());
  rig.Set({});
  EXPECT_TRUE(rig.monitor.Statuses().empty());
  EXPECT_FALSE(rig.monitor.NeedsLook());
}

TEST(MonitorTest, BadBoxesTinyPicturesAndFloodsOfTracksDoNoHarm) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Rect boxes[] = {{nan, 0.1f, 0.5f, 0.5f},  {-3, -3, 4, 4},       {0.5f, 0.5f, 0.5f, 0.5f},
                        {0.9f, 0.9f, 0.1f, 0.1f}, {1e30f, 0, 1e31f, 1}, {0.2f, 0.2f, 0.2f, 0.9f}};
  for (const int64_t side : {0, 1, 2, 320}) {
    Rig rig;
    rig.scene.w = side;
    rig.scene.h = side;
    rig.Repaint();
    std::vector<Lock> locks;
    for (size_t i = 0; i < std::size(boxes); ++i) {
      Lock l = ObjectLock("o" + std::to_string(i), boxes[i], i % 2 ? "suitcase" : "");
      l.touched = l.entered = l.moved = l.removed = l.occluded = true;
      l.loiter = 1s;
      l.near_meters = i % 3 == 0 ? 0.5f : 0;
      locks.push_back(l);
      Lock z = ZoneLock("z" + std::to_string(i), boxes[i]);
      z.polygon = {{nan, 0}, {1, nan}, {0.5f, 1}};
      locks.push_back(z);
    }
    rig.Set(locks, rig.DayReference());
    std::vector<Track> tracks;
    for (size_t i = 0; i < 2'000; ++i) {
      tracks.push_back(i % 2 ? Person(i + 1, boxes[i % std::size(boxes)])
                             : testing::Thing(i + 1, "suitcase", boxes[i % std::size(boxes)]));
    }
    std::vector<Object> objects{testing::Detection("suitcase", boxes[0]), testing::Detection("person", boxes[1])};
    for (int i = 0; i < 3; ++i) rig.Frame(500, tracks, objects);
    rig.Frame(3 * 3600 * 1000, tracks, objects);  // hours later
    EXPECT_EQ(rig.monitor.Statuses().size(), locks.size()) << side;
  }
}

TEST(MonitorTest, ReusedTrackIdsFireOnceWhileRememberedAndAgainOnceForgotten) {
  Rig rig;
  Lock l = ObjectLock("a", kBox);
  l.touched = true;
  rig.Set({l});
  for (int i = 0; i < 5; ++i) rig.Frame(500, {kOnBox});
  EXPECT_EQ(rig.Count(EventKind::kTouched), 1u);
  rig.Frame(30'000);  // the id comes back within a minute: the same person
  for (int i = 0; i < 5; ++i) rig.Frame(500, {kOnBox});
  EXPECT_EQ(rig.Count(EventKind::kTouched), 1u);
  for (int i = 0; i < 40; ++i) rig.Frame(2'000);  // forgotten
  for (int i = 0; i < 5; ++i) rig.Frame(500, {kOnBox});
  EXPECT_EQ(rig.Count(EventKind::kTouched), 2u);
}

TEST(MonitorTest, FloodsOfFreshTrackIdsAreForgottenAtOnce) {
  Rig rig;
  Lock l = ObjectLock("a", kBox);
  l.touched = true;
  rig.Set({l});
  uint64_t id = 1;
  for (int frame = 0; frame < 6; ++frame) {
    std::vector<Track> tracks;
    for (int i = 0; i < 2'000; ++i) tracks.push_back(Person(id++, kOnBox.box));
    rig.Frame(100, tracks);
    EXPECT_LE(rig.monitor.state("a")->track_seen.size(), kMaxTrackMemory) << frame;
    EXPECT_LE(rig.monitor.state("a")->touched.size(), kMaxTrackMemory) << frame;
  }
}

// A day of short tracks, a new id every few seconds walking past and
// touching the object: what each lock remembers stays flat.
TEST(MonitorTest, MemoryStaysFlatOverADayOfShortTracks) {
  Rig rig;
  rig.pic = img::RGB::Black(64, 36);  // no edges: the camera-shift search ends at once
  Lock l = ObjectLock("a", kBox);
  l.touched = true;
  l.loiter = 30s;
  l.occluded = true;
  Lock z = ZoneLock("z", {0, 0, 1, 1});
  z.entered = true;
  z.loiter = 20s;
  rig.Set({l, z});
  size_t most = 0;
  uint64_t next_id = 1;
  for (int64_t t = 0; t < 24 * 3600; t += 5) {
    // Three people at a time, each for 20 s, and a car passing.
    const uint64_t base = next_id + uint64_t(t / 20) * 4;
    std::vector<Track> tracks{Person(base, kOnBox.box), Person(base + 1, {0.1f, 0.1f, 0.2f, 0.5f}),
                              Person(base + 2, {0.7f, 0.2f, 0.8f, 0.6f}),
                              testing::Thing(base + 3, "car", {0.3f + float(t % 10) / 50, 0.4f, 0.5f, 0.6f})};
    rig.Frame(5'000, tracks);
    most = std::max(most, rig.monitor.state("a")->TrackRecords() + rig.monitor.state("z")->TrackRecords());
  }
  RecordProperty("most_track_records", int(most));
  EXPECT_GT(rig.Count(EventKind::kTouched), 4000u);
  // About 16 tracks within the last minute, a few records each; without
  // forgetting, 17,000 tracks would be remembered.
  EXPECT_LT(most, 400u);
}

}  // namespace
}  // namespace tavrel::lock

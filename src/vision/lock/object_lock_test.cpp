// Object locks with a class on painted scenes: a red bicycle, its
// detections, people near it; states and events out.
#include "vision/lock/object_lock.h"

#include <gtest/gtest.h>

#include "vision/lock/frame_signatures.h"
#include "vision/lock/lock_testing.h"

namespace tavrel::lock {
namespace {

using namespace std::chrono_literals;
using testing::Detection;
using testing::ObjectLock;
using testing::Person;
using testing::Rig;

// 32 x 36 pixels of a 320 x 180 picture; a bicycle is 1 m high, so 1 m is
// 36 pixels.
constexpr Rect kHome{0.3f, 0.5f, 0.4f, 0.7f};
constexpr float kMetre = 36.0f / 320;
// Someone standing just left of the bicycle.
const Track kNear = Person(5, testing::Standing(0.2f, 0.7f, 0.4f));

struct BikeRig : Rig {
  Lock lock = ObjectLock("b", kHome, "bicycle");
  Rect at = kHome;  // where the bicycle is; zero when gone
  BikeRig() {
    lock.moved = lock.removed = true;
    Put(kHome);
    Set({lock}, DayReference());
    Step();
  }
  void Put(const Rect& box) {
    at = box;
    scene.objects.clear();
    if (!IsZero(box)) scene.objects.push_back({box, {200, 30, 30}});
    Repaint();
  }
  // One frame of 500 ms with the bicycle detected where it is.
  UpdateResult Step(std::vector<Track> tracks = {}, bool detect = true) {
    std::vector<Object> dets;
    if (detect && !IsZero(at)) dets.push_back(Detection("bicycle", at));
    return Frame(500, std::move(tracks), std::move(dets));
  }
  void Visit() {
    for (int i = 0; i < 4; ++i) Step({kNear});
  }
  std::vector<Event> RunUntilEvent(int64_t limit_ms) {
    const int64_t end = now_ms + limit_ms;
    while (now_ms < end) {
      UpdateResult r = Step();
      if (!r.events.empty()) return r.events;
    }
    return {};
  }
  const LockState& S() const { return *monitor.state("b"); }
};

TEST(ObjectLockTest, NoDetectionButTheHomeSpotStillTheObjectStaysInPlace) {
  BikeRig rig;
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(rig.Step({}, /*detect=*/false).events.empty());
  EXPECT_EQ(rig.StateOf("b"), State::kInPlace);
  EXPECT_EQ(rig.S().last_obs, kPresent);
  EXPECT_FALSE(rig.S().obj->detected);
  EXPECT_GE(rig.S().obj->identity, 0.62f);
}

// A night frame, so that identity is gradient similarity alone, and a
// stored signature sharing exactly half of its blocks with the view of
// home: identity 0.5 there.
TEST(ObjectLockTest, AFairIdentityOverlappingHomeIsPresentAndAFarDetectionIsNoCandidate) {
  testing::Scene scene;
  scene.night = true;
  scene.objects.push_back({kHome, {200, 30, 30}});
  const img::RGB pic = scene.Paint();
  const Luma luma = LumaOf(pic);
  LockState s = NewState(ObjectLock("b", kHome, "bicycle"), 1);
  Signature half = SignatureOf(pic, luma, true, kHome, {1, 1, 1});
  std::fill(half.grad.begin() + 320, half.grad.end(), 0.0f);
  s.obj->sigs[1] = {half};
  struct Case {
    const char* name;
    Rect det;
    int want;
    bool detected;
  } cases[] = {
      {"at home", kHome, kPresent, true},
      // 3 diagonals to the right, no overlap: not looked at.
      {"three diagonals away", Shifted(kHome, 3 * Diag(kHome), 0), kUnsure, false},
  };
  for (const Case& c : cases) {
    const std::vector<Object> dets{Detection("bicycle", c.det)};
    FrameSignatures sigs;
    FrameView f{
        .now_ms = 2, .pic = &pic, .luma = &luma, .night = true, .objects = dets, .tracks = {}, .signatures = &sigs};
    const Signature home = SignatureOf(pic, luma, true, kHome, f.gw);
    EXPECT_EQ(ObserveObject(s, f, kHome, home), c.want) << c.name;
    EXPECT_EQ(s.obj->detected, c.detected) << c.name;
    EXPECT_NEAR(s.obj->identity, 0.5f, 1e-5) << c.name;
  }
}

TEST(ObjectLockTest, ABicycleOneMetreAsideIsMovedAfterFiveSecondsAwayMovedAndAtRest) {
  BikeRig rig;
  rig.Visit();
  rig.Put(Shifted(kHome, kMetre, 0));
  const int64_t moved = rig.now_ms;
  const std::vector<Event> got = rig.RunUntilEvent(20'000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, EventKind::kMoved);
  EXPECT_EQ(got[0].track_id, 0u);
  EXPECT_NEAR(got[0].meters, 1.0, 0.001);
  EXPECT_NEAR(got[0].shift, 36 / std::hypot(32.0, 36.0), 0.001);
  // Away and elsewhere from the first frame (its step included), at rest
  // from the second: the 5 s away decide.
  EXPECT_EQ(rig.now_ms - moved, 5'000);
  EXPECT_EQ(rig.StateOf("b"), State::kMoved);
}

TEST(ObjectLockTest, AMoveThatNeverComesToRestIsNotReported) {
  BikeRig rig;
  rig.Visit();
  for (int i = 1; i <= 24; ++i) {
    // Rolling on 0.1 m every frame: never 0.7 overlap with the last box.
    rig.Put(Shifted(kHome, kMetre * (1 + 0.3f * float(i % 2)), 0));
    EXPECT_TRUE(rig.Step().events.empty()) << i;
  }
  EXPECT_EQ(rig.StateOf("b"), State::kInPlace);
  EXPECT_GE(rig.S().away_for, 5s);
}

TEST(ObjectLockTest, TheSameMoveWithNobodyNearRaisesNothing) {
  BikeRig rig;
  for (int i = 0; i < 124; ++i) rig.Step();
  rig.Put(Shifted(kHome, kMetre, 0));
  EXPECT_TRUE(rig.RunUntilEvent(20'000).empty());
  EXPECT_EQ(rig.S().last_obs, kElsewhere);
  EXPECT_EQ(rig.S().away_for, 0ms);
  EXPECT_EQ(rig.StateOf("b"), State::kInPlace);
}

TEST(ObjectLockTest, MovedThenGoneIsRemovedAndThreeSecondsBackIsInPlaceWithoutAnEvent) {
  BikeRig rig;
  rig.Visit();
  rig.Put(Shifted(kHome, kMetre, 0));
  ASSERT_EQ(rig.RunUntilEvent(20'000).size(), 1u);
  rig.Put({});
  const int64_t gone = rig.now_ms;
  const std::vector<Event> got = rig.RunUntilEvent(20'000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, EventKind::kRemoved);
  // The first frame is unsure (the rest spot is checked once), then 10 s missing.
  EXPECT_EQ(rig.now_ms - gone, 10'500);
  EXPECT_EQ(rig.StateOf("b"), State::kRemoved);

  rig.Put(kHome);
  const int64_t back = rig.now_ms;
  UpdateResult r;
  while (!r.changed && rig.now_ms < back + 10'000) {
    r = rig.Step();
    EXPECT_TRUE(r.events.empty());
  }
  EXPECT_EQ(rig.now_ms - back, 3'000);
  EXPECT_EQ(rig.StateOf("b"), State::kInPlace);
}

TEST(ObjectLockTest, TheSeventhSignatureReplacesTheOldestOfTwoToSixNeverTheFirst) {
  BikeRig rig;
  const auto& sigs = rig.S().obj->sigs[0];
  ASSERT_EQ(sigs.size(), 1u);
  const int64_t first = sigs[0].at_ms;
  // Quiet for 10 s, then one signature per 120 s.
  int64_t last_size = 1;
  std::vector<int64_t> added;
  for (int i = 0; i < 2000 && added.size() < 6; ++i) {
    rig.Step();
    if (int64_t(sigs.size()) != last_size || (sigs.size() == 6 && sigs[1].at_ms == rig.now_ms)) {
      added.push_back(rig.now_ms);
      last_size = int64_t(sigs.size());
    }
  }
  ASSERT_EQ(added.size(), 6u);
  for (size_t i = 1; i < added.size(); ++i) EXPECT_GE(added[i] - added[i - 1], 120'000) << i;
  ASSERT_EQ(sigs.size(), 6u);
  EXPECT_EQ(sigs[0].at_ms, first);
  EXPECT_EQ(sigs[1].at_ms, added[5]);  // the oldest learned one gave way
  for (size_t i = 2; i < 6; ++i) EXPECT_EQ(sigs[i].at_ms, added[i - 1]) << i;
  EXPECT_TRUE(rig.S().obj->home_fix);
  EXPECT_LE(rig.S().obj->env_iou.size(), kMaxEnvSamples);
  EXPECT_EQ(rig.S().obj->env_iou.size(), rig.S().obj->env_meter.size());
}

TEST(ObjectLockTest, JitterSamplesStayBoundedAtTwoHundredForty) {
  BikeRig rig;
  for (int i = 0; i < 600; ++i) rig.Step();
  EXPECT_EQ(rig.S().obj->env_iou.size(), kMaxEnvSamples);
  EXPECT_EQ(rig.S().obj->env_meter.size(), kMaxEnvSamples);
}

TEST(ObjectLockTest, CoveredHoldsTheLockOccludedAndLearnsNothing) {
  BikeRig rig;
  const Track over = Person(6, {0.28f, 0.3f, 0.38f, 0.7f});
  rig.Put({});
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(rig.Step({over}).events.empty());
  EXPECT_EQ(rig.StateOf("b"), State::kOccluded);
  EXPECT_EQ(rig.S().away_for, 0ms);
}

TEST(ObjectLockTest, WithoutSignaturesTheFirstSteadyDetectionOnHomeIsLearned) {
  Rig rig;
  rig.scene.objects.push_back({kHome, {200, 30, 30}});
  rig.Repaint();
  rig.Set({ObjectLock("b", kHome, "bicycle")});
  const Rect seen = Shifted(kHome, 0.01f, 0);
  const std::vector<Object> dets{Detection("bicycle", seen)};
  rig.Frame(500, {}, dets);
  rig.Frame(500, {}, dets);
  EXPECT_EQ(rig.StateOf("b"), State::kUnknown);  // one still frame only
  rig.Frame(500, {}, dets);
  EXPECT_EQ(rig.StateOf("b"), State::kInPlace);
  EXPECT_EQ(rig.monitor.state("b")->obj->home, seen);
  EXPECT_EQ(rig.monitor.state("b")->obj->sigs[0].size(), 1u);
}

}  // namespace
}  // namespace tavrel::lock

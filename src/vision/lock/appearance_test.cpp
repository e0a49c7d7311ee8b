// Appearance locks (no class, or "person") on painted scenes: time, picture,
// people and detections in, states and events out.
#include "vision/lock/appearance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "vision/lock/descriptor.h"
#include "vision/lock/lock_testing.h"

namespace tavrel::lock {
namespace {

using namespace std::chrono_literals;
using testing::Detection;
using testing::ObjectLock;
using testing::Person;
using testing::Rig;

// 0.12 x 0.16: a diagonal of 0.2, so the search steps 0.01 (3.2 pixels
// across a 320-pixel picture) and a move by 0.05 is exactly 5 steps.
constexpr Rect kHome{0.4f, 0.4f, 0.52f, 0.56f};
constexpr float kMove = 0.05f;
const Track kBeside = Person(5, testing::PersonBeside(kHome, 0.3, 0.4f, 320, 180));

// A rig with an appearance lock on a red object, its reference the scene
// as painted at the start.
struct AppearanceRig : Rig {
  Lock lock = ObjectLock("a", kHome);
  explicit AppearanceRig(const std::string& cls = "") {
    lock.cls = cls;
    lock.moved = lock.removed = true;
    Paint(kHome);
    Set({lock}, DayReference());
    Frame(0);
  }
  // The object at box (none when box is zero).
  void Paint(const Rect& box) {
    scene.objects.clear();
    if (!IsZero(box)) scene.objects.push_back({box, {200, 30, 30}});
    Repaint();
  }
  // Someone beside the object for two seconds, then gone.
  void Visit() {
    for (int i = 0; i < 4; ++i) Frame(500, {kBeside});
  }
  // Frames of 500 ms until an event or limit_ms; the events of that frame.
  std::vector<Event> RunUntilEvent(int64_t limit_ms, std::vector<Object> objects = {}) {
    const int64_t end = now_ms + limit_ms;
    while (now_ms < end) {
      UpdateResult r = Frame(500, {}, objects);
      if (!r.events.empty()) return r.events;
    }
    return {};
  }
  const LockState& S() const { return *monitor.state("a"); }
};

TEST(AppearanceLockTest, LearnsItsPlaceAndStaysThereWhileNothingChanges) {
  AppearanceRig rig;
  EXPECT_EQ(rig.StateOf("a"), State::kInPlace);
  EXPECT_TRUE(rig.RunUntilEvent(120'000).empty());
  EXPECT_EQ(rig.StateOf("a"), State::kInPlace);
}

TEST(AppearanceLockTest, TakenAwayWithNobodyNearForOverAMinuteStaysInPlace) {
  AppearanceRig rig;
  for (int i = 0; i < 62; ++i) rig.Frame(1'000);
  rig.Paint({});
  EXPECT_TRUE(rig.RunUntilEvent(30'000).empty());
  EXPECT_EQ(rig.StateOf("a"), State::kInPlace);
  EXPECT_EQ(rig.S().away_for, 0ms);
}

TEST(AppearanceLockTest, MovedWithSomeoneNearAfterFiveSecondsAwayWithTheLastDistance) {
  for (const bool set_every_frame : {false, true}) {
    AppearanceRig rig;
    rig.Visit();
    rig.Paint(Shifted(kHome, kMove, 0));
    const int64_t gone = rig.now_ms;
    std::vector<Event> got;
    while (got.empty() && rig.now_ms < gone + 20'000) {
      // The service may hand in the same lock set on every frame.
      if (set_every_frame) rig.Set({rig.lock});
      got = rig.Frame(500).events;
    }
    ASSERT_EQ(got.size(), 1u) << set_every_frame;
    EXPECT_EQ(got[0].kind, EventKind::kMoved);
    EXPECT_EQ(got[0].lock_id, "a");
    // 5 s away counts from the first frame seen elsewhere, its step included.
    EXPECT_EQ(rig.now_ms - gone, 5'000);
    EXPECT_FLOAT_EQ(got[0].shift, 0.25f);  // 5 search steps of 0.05
    EXPECT_EQ(got[0].meters, 0);
    EXPECT_EQ(rig.StateOf("a"), State::kMoved);
    EXPECT_TRUE(rig.RunUntilEvent(8'000).empty());  // still elsewhere: nothing more
  }
}

TEST(AppearanceLockTest, RemovedAfterTenSecondsMissingWithAStillView) {
  AppearanceRig rig;
  rig.Visit();
  rig.Paint({});
  const int64_t gone = rig.now_ms;
  const std::vector<Event> got = rig.RunUntilEvent(20'000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, EventKind::kRemoved);
  EXPECT_EQ(got[0].shift, 0);
  EXPECT_EQ(rig.now_ms - gone, 10'000);
  EXPECT_EQ(rig.StateOf("a"), State::kRemoved);
}

TEST(AppearanceLockTest, MovedThenBackForThreeSecondsIsInPlaceWithoutAnEvent) {
  AppearanceRig rig;
  rig.Visit();
  rig.Paint(Shifted(kHome, kMove, 0));
  ASSERT_EQ(rig.RunUntilEvent(20'000).size(), 1u);
  rig.Paint(kHome);
  const int64_t back = rig.now_ms;
  UpdateResult r;
  while (!r.changed && rig.now_ms < back + 10'000) {
    r = rig.Frame(500);
    EXPECT_TRUE(r.events.empty());
  }
  EXPECT_EQ(rig.now_ms - back, 3'000);
  EXPECT_EQ(rig.StateOf("a"), State::kInPlace);
  EXPECT_TRUE(rig.S().self_tracks.empty());
  EXPECT_EQ(rig.S().back_for, 3s);
}

TEST(AppearanceLockTest, MovedThenMissingForTenSecondsIsRemoved) {
  AppearanceRig rig;
  rig.Visit();
  rig.Paint(Shifted(kHome, kMove, 0));
  ASSERT_EQ(rig.RunUntilEvent(20'000).size(), 1u);
  rig.Paint({});
  const int64_t gone = rig.now_ms;
  const std::vector<Event> got = rig.RunUntilEvent(20'000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, EventKind::kRemoved);
  EXPECT_EQ(rig.now_ms - gone, 10'000);
  EXPECT_EQ(rig.StateOf("a"), State::kRemoved);
}

TEST(AppearanceLockTest, CoveredIsOccludedWithoutTimersAndTheFirstSecondAfterIsNotObserved) {
  AppearanceRig rig;
  const Track over = Person(6, {0.38f, 0.2f, 0.5f, 0.58f});
  rig.Paint({});  // taken away behind the person
  for (int i = 0; i < 30; ++i) {
    const UpdateResult r = rig.Frame(500, {over});
    EXPECT_TRUE(r.events.empty());
  }
  EXPECT_EQ(rig.StateOf("a"), State::kOccluded);
  EXPECT_EQ(rig.S().away_for, 0ms);
  // Uncovered: one settle second, then the absence is timed.
  rig.Frame(500);
  rig.Frame(500);
  EXPECT_EQ(rig.S().away_for, 0ms);
  EXPECT_EQ(rig.StateOf("a"), State::kOccluded);
  rig.Frame(500);
  EXPECT_EQ(rig.S().away_for, 500ms);
  EXPECT_EQ(rig.StateOf("a"), State::kInPlace);  // still being timed
  const std::vector<Event> got = rig.RunUntilEvent(20'000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, EventKind::kRemoved);
}

TEST(AppearanceLockTest, AfterThirtyMinutesInPlaceTheOldestOfFourReferencesIsRenewedKeepingItsBox) {
  // A person lock: later references take the box of the person detected there.
  AppearanceRig rig("person");
  const Rect seen{0.41f, 0.4f, 0.52f, 0.56f};
  const std::vector<Object> dets{Detection("person", seen)};
  const int64_t start = rig.now_ms;
  auto minutes = [&](int n) {
    while (rig.now_ms < start + n * 60'000) rig.Frame(60'000, {}, dets);
  };
  minutes(29);
  EXPECT_EQ(rig.S().refs[0].size(), 1u);
  minutes(30);
  ASSERT_EQ(rig.S().refs[0].size(), 2u);
  EXPECT_EQ(rig.S().refs[0][1].box, seen);
  minutes(90);
  ASSERT_EQ(rig.S().refs[0].size(), 4u);
  const int64_t seeded = rig.S().refs[0][0].at_ms;
  minutes(120);
  const auto& refs = rig.S().refs[0];
  ASSERT_EQ(refs.size(), 4u);
  EXPECT_EQ(refs[0].at_ms, rig.now_ms);
  EXPECT_NE(refs[0].at_ms, seeded);
  EXPECT_EQ(refs[0].box, kHome);  // the seeded reference's box
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(refs[i].box, seen) << i;
  EXPECT_TRUE(rig.events.empty());
}

TEST(AppearanceLockTest, SearchNeverLooksBeyondThePicture) {
  testing::Scene scene;
  scene.objects.push_back({{0.0f, 0.3f, 0.12f, 0.46f}, {200, 30, 30}});
  const Luma luma = LumaOf(scene.Paint());
  const Rect edge{0.0f, 0.3f, 0.12f, 0.46f};  // at the left edge; diagonal 0.2
  auto ref_at = [&](float dx) {
    const Rect r = Shifted(edge, dx, 0);
    return std::vector<Ref>{Ref{Descriptor(luma, r.x0, r.y0, r.x1, r.y1), r, 0}};
  };
  // The view one step to the left would match exactly, but lies outside.
  EXPECT_LT(Search(luma, edge, ref_at(-0.01f), 0).sim, 1.0f);
  // One step inwards is tried.
  const SearchResult in = Search(luma, edge, ref_at(0.01f), 0);
  EXPECT_FLOAT_EQ(in.sim, 1.0f);
  EXPECT_FLOAT_EQ(in.dist, 0.05f);
  // A box filling the picture has nowhere to go.
  const SearchResult none = Search(luma, {0, 0, 1, 1}, ref_at(0), 0);
  EXPECT_EQ(none.sim, 0);
  EXPECT_EQ(none.dist, 0);
}

// Every shift described on its own and compared in the search's order: the
// first strictly better one wins.
SearchResult EveryShift(const Luma& luma, const Rect& box, std::span<const Ref> refs) {
  const float step = 0.05f * Diag(box);
  SearchResult best;
  for (int i = -6; i <= 6; ++i) {
    for (int j = -6; j <= 6; ++j) {
      const Rect r = Shifted(box, float(j) * step, float(i) * step);
      if ((i == 0 && j == 0) || r.x0 < 0 || r.y0 < 0 || r.x1 > 1 || r.y1 > 1) continue;
      const std::vector<float> d = Descriptor(luma, r.x0, r.y0, r.x1, r.y1);
      float sim = 0;
      for (const Ref& ref : refs) sim = std::max(sim, Similarity(d, ref.desc));
      if (sim > best.sim) best = {sim, float(std::hypot(j, i) * 0.05)};
    }
  }
  return best;
}

TEST(AppearanceLockTest, SearchFindsWhatDescribingEveryShiftFinds) {
  testing::Scene scene;
  scene.objects.push_back({kHome, {200, 30, 30}});
  const Luma before = LumaOf(scene.Paint());
  scene.objects[0].box = Shifted(kHome, 0.03f, -0.02f);
  const Luma after = LumaOf(scene.Paint());
  const std::vector<Ref> refs{Ref{Descriptor(before, kHome.x0, kHome.y0, kHome.x1, kHome.y1), kHome, 0},
                              Ref{Descriptor(before, 0.1f, 0.1f, 0.22f, 0.26f), kHome, 0}};
  for (const Rect& box : {kHome, Rect{0.02f, 0.7f, 0.2f, 0.98f}, Rect{0.45f, 0.2f, 0.5f, 0.9f}}) {
    const SearchResult want = EveryShift(after, box, refs);
    const SearchResult got = Search(after, box, refs, 0);
    EXPECT_EQ(got.sim, want.sim) << box.x0;
    EXPECT_EQ(got.dist, want.dist) << box.x0;
    // With a floor at the best, the same; above it, nothing that reaches it.
    const SearchResult floored = Search(after, box, refs, want.sim);
    EXPECT_EQ(floored.sim, want.sim) << box.x0;
    EXPECT_EQ(floored.dist, want.dist) << box.x0;
    EXPECT_LT(Search(after, box, refs, want.sim + 0.01f).sim, want.sim + 0.01f) << box.x0;
  }
}

TEST(AppearanceLockTest, FramesWithoutDetectionKeepAMovedPersonElsewhereWhereItWasLastSeen) {
  struct Case {
    const char* name;
    bool still_there;
    int last_obs;
  } cases[] = {{"still at the offset", true, kElsewhere}, {"gone from the offset", false, kMissing}};
  for (const Case& c : cases) {
    AppearanceRig rig("person");
    rig.Visit();
    const Rect moved = Shifted(kHome, kMove, 0);
    rig.Paint(moved);
    for (int i = 0; i < 3; ++i) rig.Frame(500, {}, {Detection("person", moved)});
    ASSERT_EQ(rig.S().last_obs, kElsewhere) << c.name;
    const float shift = rig.S().move_shift;
    EXPECT_NEAR(rig.S().move_off[0], kMove, 1e-6) << c.name;
    if (!c.still_there) rig.Paint({});
    rig.Frame(500, {}, {}, false, /*look_only=*/true);
    EXPECT_EQ(rig.S().last_obs, c.last_obs) << c.name;
    EXPECT_EQ(rig.S().move_shift, shift) << c.name;
    EXPECT_EQ(rig.S().away_for, 2s) << c.name;
  }
}

TEST(AppearanceLockTest, RereferenceDuringAnAbsenceStartsOverFromTheLiveView) {
  AppearanceRig rig;
  rig.Visit();
  rig.Paint({});
  for (int i = 0; i < 8; ++i) rig.Frame(500);
  ASSERT_EQ(rig.S().away_for, 4s);
  rig.monitor.Rereference("a", rig.now_ms);
  EXPECT_EQ(rig.StateOf("a"), State::kUnknown);
  EXPECT_TRUE(rig.RunUntilEvent(30'000).empty());
  // The empty spot, steady for two frames, is the new reference.
  EXPECT_EQ(rig.StateOf("a"), State::kInPlace);
  EXPECT_EQ(rig.S().refs[0].size(), 1u);
}

TEST(AppearanceLockTest, NoReferenceForTheLightingWaitsForASteadyViewOutsideTheAbsence) {
  AppearanceRig rig;
  rig.scene.night = true;  // only a day reference was given
  rig.Repaint();
  for (int i = 0; i < 22; ++i) rig.Frame(500);  // the 10 s suspension, then two still frames
  EXPECT_EQ(rig.StateOf("a"), State::kInPlace);
  EXPECT_EQ(rig.S().refs[1].size(), 1u);
}

}  // namespace
}  // namespace tavrel::lock

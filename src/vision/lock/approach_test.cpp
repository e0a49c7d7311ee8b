// People walking up to a lock: paths, trends, predicted arrivals, states,
// lock_approaching, and what the monitor reports of them.
#include "vision/lock/approach.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vision/lock/lock_testing.h"
#include "vision/lock/proximity.h"

namespace tavrel::lock {
namespace {

using namespace std::chrono_literals;
using testing::ObjectLock;
using testing::Person;

constexpr int64_t kW = 320, kH = 180;
constexpr Rect kLock{0.7f, 0.5f, 0.8f, 0.7f};
constexpr float kTall = 0.4f;                        // person boxes 72 pixels high
constexpr double kPpm = kTall * kH / kPersonHeight;  // pixels per metre at the person
constexpr float kMetre = float(kPpm / kW);           // one metre across, picture fractions

// A person whose box's right side lies m metres left of the lock, feet on
// its bottom line.
Rect LeftOfLock(double m) {
  const float x1 = kLock.x0 - float(m) * kMetre;
  return {x1 - kTall / 3, kLock.y1 - kTall, x1, kLock.y1};
}

struct Walker {
  LockState s;
  int64_t now_ms = 1'000'000;
  std::vector<Event> events;
  explicit Walker(float near_meters, bool touched = true) {
    Lock l = ObjectLock("l", kLock);
    l.near_meters = near_meters;
    l.touched = touched;
    s = NewState(l, now_ms);
  }
  // One frame step_ms later with person id at box.
  const PersonPath& See(const Rect& box, int64_t step_ms = 100, uint64_t id = 1) {
    now_ms += step_ms;
    const double d = Proximity(kW, kH, box, kLock);
    if (auto e = Approach(s, Person(id, box), kLock, d, now_ms, kW, kH)) events.push_back(*e);
    return s.paths[id];
  }
};

TEST(ApproachTest, WalkingAtTheLockAtOneMetreASecondRaisesOneEventOnceArrivalIsPredicted) {
  Walker w(1.0f);
  double first_eta = 0, dist_at_event = 0;
  for (int i = 0; i <= 40; ++i) {
    const Rect box = LeftOfLock(4.0 - 0.1 * i);  // 1 m/s at 10 frames a second
    const size_t before = w.events.size();
    const PersonPath& p = w.See(box);
    if (p.state == "approaching" && first_eta == 0) first_eta = p.eta;
    if (w.events.size() > before) dist_at_event = p.pts.back().dist;
    if (i == 10) {
      EXPECT_NEAR(p.speed, 1.0, 0.02);  // three points over 0.5 s give the trend
    }
  }
  ASSERT_EQ(w.events.size(), 1u);
  EXPECT_EQ(w.events[0].kind, EventKind::kApproaching);
  EXPECT_EQ(w.events[0].lock_id, "l");
  EXPECT_EQ(w.events[0].track_id, 1u);
  // Predicted as soon as 2 s of travel reach within 1 m (at 3 m), held on
  // three frames over 0.25 s: 0.3 s later.
  EXPECT_NEAR(first_eta, 2.0, 0.11);
  EXPECT_NEAR(dist_at_event, 2.7, 0.11);
}

TEST(ApproachTest, WithoutANearRangeOnlyAPredictedOverlapRaisesAndNobodyIsNear) {
  Walker w(0.0f);
  EXPECT_EQ(GuardRange(w.s.def), 1.5);
  bool ever_near = false;
  for (int i = 0; i <= 40; ++i) ever_near |= w.See(LeftOfLock(3.0 - 0.1 * i)).state == "near";
  EXPECT_FALSE(ever_near);
  EXPECT_EQ(w.events.size(), 1u);
  // Standing within what would be a range raises nothing without one.
  Walker still(0.0f);
  for (int i = 0; i < 40; ++i) still.See(LeftOfLock(0.5));
  EXPECT_TRUE(still.events.empty());
}

TEST(ApproachTest, StandingStillAtTheObjectIsTouchingWithoutPrediction) {
  Walker w(1.0f, /*touched=*/false);
  for (int i = 0; i < 20; ++i) {
    const PersonPath& p = w.See(LeftOfLock(0.1));
    EXPECT_EQ(p.state, "touching");
    EXPECT_EQ(p.hold, 0);
    EXPECT_EQ(p.eta, 0);
    EXPECT_NEAR(p.speed, 0, 1e-9);
  }
  EXPECT_TRUE(w.events.empty());  // the lock does not report touches
}

TEST(ApproachTest, TwoSecondsWithinRangeRaiseTheEventWithoutMoving) {
  Walker w(1.0f);
  const int64_t start = w.now_ms + 100;
  while (w.events.empty() && w.now_ms < start + 5'000) {
    EXPECT_EQ(w.See(LeftOfLock(0.8)).state, "near");
  }
  ASSERT_EQ(w.events.size(), 1u);
  EXPECT_EQ(w.now_ms - start, 2'000);
  for (int i = 0; i < 30; ++i) w.See(LeftOfLock(0.8));
  EXPECT_EQ(w.events.size(), 1u);
}

TEST(ApproachTest, OnceWithinTheRangeWidensByAQuarterMetre) {
  Walker w(1.0f);
  EXPECT_TRUE(w.See(LeftOfLock(0.9)).within);
  EXPECT_EQ(w.See(LeftOfLock(1.2)).state, "near");
  EXPECT_FALSE(w.See(LeftOfLock(1.3)).within);
  EXPECT_FALSE(w.See(LeftOfLock(1.2)).within);  // from outside, 1.2 m is out
}

TEST(ApproachTest, TrendNeedsThreePointsOverHalfASecondAndSurvivesNoSpread) {
  PersonPath p;
  auto add = [&](int64_t at, float x, double d) { p.pts.push_back({at, x, 0.5f, d, 40}); };
  add(1'000, 0.1f, 3);
  add(1'400, 0.2f, 2);
  EXPECT_FALSE(TrendOf(p, 1'400).ok);  // two points
  add(1'400, 0.2f, 2);
  EXPECT_FALSE(TrendOf(p, 1'400).ok);  // 0.4 s
  add(1'500, 0.225f, 1.5);
  const Trend t = TrendOf(p, 1'500);
  ASSERT_TRUE(t.ok);
  EXPECT_NEAR(t.vx, 0.25, 1e-6);
  EXPECT_GT(t.v, 0);
  // Old points leave the 1.5 s window.
  EXPECT_FALSE(TrendOf(p, 3'200).ok);
  // All points at one instant, as many as a flood may bring.
  PersonPath one;
  for (int i = 0; i < 50; ++i) one.pts.push_back({5'000, 0.1f * float(i), 0.5f, double(i), 40});
  EXPECT_FALSE(TrendOf(one, 5'000).ok);
  // A person standing still is a trend of speed 0.
  PersonPath still;
  for (int i = 0; i < 10; ++i) still.pts.push_back({5'000 + 100 * i, 0.3f, 0.5f, 2, 40});
  const Trend s = TrendOf(still, 5'900);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.v, 0);
  EXPECT_EQ(s.vx, 0);
}

TEST(ApproachTest, PredictLooksTwoSecondsAheadInTenthsOfASecond) {
  const Rect at3 = LeftOfLock(2.95);
  const double v = kMetre;  // 1 m/s
  const std::optional<double> t = Predict(kW, kH, at3, kLock, v, 0, 1.0);
  ASSERT_TRUE(t.has_value());
  EXPECT_NEAR(*t, 2.0, 1e-9);
  EXPECT_FALSE(Predict(kW, kH, LeftOfLock(3.2), kLock, v, 0, 1.0).has_value());
  EXPECT_FALSE(Predict(kW, kH, at3, kLock, -v, 0, 1.0).has_value());
  EXPECT_NEAR(*Predict(kW, kH, LeftOfLock(1.05), kLock, v, 0, 1.0), 0.1, 1e-9);
}

TEST(ApproachTest, Round1) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double in, want;
  } cases[] = {{0.25, 0.3},
               {-0.25, -0.3},
               {0.24, 0.2},
               {1.0, 1.0},
               {inf, 99},
               {-inf, 99},
               {std::numeric_limits<double>::quiet_NaN(), 99}};
  for (const auto& c : cases) EXPECT_EQ(Round1(c.in), c.want) << c.in;
}

TEST(ApproachTest, NearbyReportsRecentPeopleInRangeOrApproachingWithAtMostTwelvePoints) {
  LockState s = NewState(ObjectLock("l", kLock), 0);
  const int64_t now = 100'000;
  auto path = [](int64_t last, int n, double dist, const char* state) {
    PersonPath p;
    for (int i = 0; i < n; ++i) p.pts.push_back({last - 100 * (n - 1 - i), 0.01f * float(i), 0.5f, dist, 40});
    p.last_seen_ms = last;
    p.state = state;
    return p;
  };
  s.paths[1] = path(now, 30, 1.0, "around");         // 30 points in the last 3 s
  s.paths[2] = path(now - 1'200, 5, 1.0, "around");  // seen 1.2 s ago
  s.paths[3] = path(now, 5, 8.0, "approaching");     // far, but coming
  s.paths[4] = path(now, 5, 8.0, "around");          // far
  s.paths[5] = path(now, 5, std::numeric_limits<double>::infinity(), "approaching");
  std::vector<PersonNear> got = Nearby(s, now);
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.track_id < b.track_id; });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].track_id, 1u);
  ASSERT_EQ(got[0].path.size(), 10u);  // every third, newest included
  EXPECT_FLOAT_EQ(got[0].path.back().first, 0.29f);
  EXPECT_FLOAT_EQ(got[0].path.front().first, 0.02f);
  EXPECT_EQ(got[1].track_id, 3u);
  EXPECT_EQ(got[1].distance, 8.0);
  EXPECT_EQ(got[2].track_id, 5u);
  EXPECT_EQ(got[2].distance, 99);
  // Twelve points fit as they are; thirteen halve.
  s.paths = {{1, path(now, 12, 1.0, "near")}, {2, path(now, 13, 1.0, "near")}};
  for (const PersonNear& n : Nearby(s, now)) EXPECT_EQ(n.path.size(), n.track_id == 1 ? 12u : 7u);
}

TEST(ApproachTest, FloodsOfPointsAndFeetThatAreNoPlaceKeepPathsBounded) {
  Walker w(1.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(Approach(w.s, Person(1, {nan, 0.3f, nan, nan}), kLock, 1.0, w.now_ms, kW, kH));
  EXPECT_TRUE(w.s.paths.empty());
  // 10,000 frames within 4 s, half of them at one instant.
  for (int i = 0; i < 10'000; ++i) {
    const PersonPath& p = w.See(LeftOfLock(2.0 - 0.0001 * i), i % 2);
    ASSERT_LE(p.pts.size(), kMaxPathPoints);
  }
  EXPECT_LE(w.events.size(), 1u);
}

TEST(ApproachTest, TheMonitorReportsPeopleByLockAndTrackAndDropsPathsASecondAfterTheLastSighting) {
  testing::Rig rig;
  Lock a = ObjectLock("a", kLock);
  a.near_meters = 1.0f;
  Lock z = testing::ZoneLock("z", kLock);
  rig.Set({a, z});
  const std::vector<Track> two{Person(9, LeftOfLock(0.5)), Person(3, LeftOfLock(1.0))};
  EXPECT_FALSE(rig.monitor.Guarding());
  rig.Frame(0, two);
  rig.Frame(500, two);
  const std::vector<PersonNear> got = rig.monitor.People();
  ASSERT_EQ(got.size(), 2u);  // zone locks report nobody
  EXPECT_EQ(got[0].track_id, 3u);
  EXPECT_EQ(got[1].track_id, 9u);
  EXPECT_EQ(got[1].lock_id, "a");
  EXPECT_EQ(got[1].distance, 0.5);
  EXPECT_EQ(got[1].state, "near");
  EXPECT_TRUE(rig.monitor.Guarding());
  rig.Frame(500);
  rig.Frame(500);
  EXPECT_EQ(rig.monitor.state("a")->paths.size(), 2u);  // 1 s: kept
  rig.Frame(500);
  EXPECT_TRUE(rig.monitor.state("a")->paths.empty());
  EXPECT_FALSE(rig.monitor.Guarding());
}

}  // namespace
}  // namespace tavrel::lock

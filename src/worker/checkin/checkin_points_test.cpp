// The cache of check-in points on a fake clock.
#include "worker/checkin/checkin_points.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace tavrel::worker {
namespace {

TEST(CheckinPointsTest, PointsAreReadAgainAfterThreeSecondsAndWhenTheClockGoesBack) {
  base::FakeClock clock;
  int loads = 0;
  bool fail = false;
  CheckinPoints cache(clock, [&] {
    ++loads;
    if (fail) throw Error("points unreadable", "store");
    return std::vector<checkin::Point>{{.id = "cpt_" + std::to_string(loads)}};
  });
  const int64_t t0 = clock.NowMs();
  const auto first = cache.Get();
  EXPECT_EQ(first->at(0).id, "cpt_1");
  struct Step {
    int64_t at_ms;  // from t0, in order
    int loads;      // after the read
  } steps[] = {
      {3'000, 1},              // 3 s old: still fresh
      {3'001, 2},              // more than 3 s: read again
      {6'001, 2}, {3'000, 3},  // the clock went back before the load
      {3'000, 3},
  };
  for (const auto& s : steps) {
    clock.Set(t0 + s.at_ms);
    cache.Get();
    EXPECT_EQ(loads, s.loads) << s.at_ms;
  }
  // A failed read is an empty list, kept as long as a good one.
  fail = true;
  clock.Set(t0 + 10'000);
  EXPECT_TRUE(cache.Get()->empty());
  fail = false;
  clock.Set(t0 + 13'000);
  EXPECT_TRUE(cache.Get()->empty());
  clock.Set(t0 + 13'001);
  EXPECT_EQ(cache.Get()->size(), 1u);
  EXPECT_EQ(first->at(0).id, "cpt_1") << "a list handed out stays as it was";
}

}  // namespace
}  // namespace tavrel::worker

#include "live/mosaic_rate.h"

#include <gtest/gtest.h>

#include "base/clock.h"

namespace tavrel::live {
namespace {

using namespace std::chrono_literals;

TEST(MosaicRateTest, FirstRate) {
  const struct { int64_t target, want; } cases[] = {{2000000, 500000}, {600000, 250000}, {200000, 200000}};
  for (const auto& c : cases) {
    MosaicRate r;
    EXPECT_EQ(r.Next(1000, c.target, {}), c.want) << c.target;
  }
}

// Steps the controller on a FakeClock so that times read as in the field.
class MosaicRateSteps : public ::testing::Test {
 protected:
  int64_t Now() const { return clock.NowMs(); }
  int64_t Step(std::chrono::milliseconds d, const MosaicFeedback& fb = {}) {
    clock.Advance(d);
    return rate.Next(Now(), target, fb);
  }
  MosaicFeedback Drop(int64_t remb = 0) const { return {.remb = remb, .drop_at_ms = Now()}; }
  // Moves time, then reports a picture dropped just now.
  int64_t StepDrop(std::chrono::milliseconds d, int64_t remb = 0) {
    clock.Advance(d);
    return rate.Next(Now(), target, Drop(remb));
  }

  base::FakeClock clock;
  MosaicRate rate;
  int64_t target = 2000000;
};

TEST_F(MosaicRateSteps, DropLowersAfterOneSecondThenHoldsThree) {
  ASSERT_EQ(rate.Next(Now(), target, {}), 500000);
  clock.Advance(500ms);
  EXPECT_EQ(rate.Next(Now(), target, Drop()), 500000);  // under 1 s since the change
  clock.Advance(500ms);
  EXPECT_EQ(rate.Next(Now(), target, Drop()), 425000);  // 15 % down
  EXPECT_EQ(rate.cap(), 425000);                        // max(candidate, 6/10 of 500000)
  clock.Advance(1500ms);
  EXPECT_EQ(rate.Next(Now(), target, Drop()), 425000);  // a decrease in a row waits 3 s
  clock.Advance(1500ms);
  EXPECT_EQ(rate.Next(Now(), target, Drop()), 361250);
}

TEST_F(MosaicRateSteps, LowEstimateCutsTheHoldAndTheStep) {
  rate.Next(Now(), target, {});
  StepDrop(1s);
  ASSERT_EQ(rate.rate(), 425000);
  // Below 7/10 of the rate: no 3 s hold, straight to the estimate.
  EXPECT_EQ(StepDrop(1s, 200000), 200000);
  EXPECT_EQ(StepDrop(1s, 50000), 120000);  // never below 120000
}

TEST_F(MosaicRateSteps, LossAboveTenPercentIsCongestion) {
  rate.Next(Now(), target, {});
  clock.Advance(1s);
  EXPECT_EQ(rate.Next(Now(), 500000, {.loss = 0.1, .loss_at_ms = Now()}), 500000);
  EXPECT_EQ(rate.Next(Now(), 500000, {.loss = 0.11, .loss_at_ms = Now()}), 425000);
  MosaicRate stale;
  stale.Next(Now(), target, {});
  clock.Advance(3s);
  EXPECT_EQ(stale.Next(Now(), 500000, {.loss = 0.5, .loss_at_ms = Now() - 2000}), 500000);  // 2 s old
}

TEST_F(MosaicRateSteps, IncreasesDoubleThenQuarterUpToTheCap) {
  target = 300000 * 4;
  ASSERT_EQ(rate.Next(Now(), target, {}), 300000);
  EXPECT_EQ(Step(2499ms), 300000);
  EXPECT_EQ(Step(1ms), 600000);
  StepDrop(1s);  // 510000, cap 510000
  ASSERT_EQ(rate.rate(), 510000);
  StepDrop(3s, 300000);  // recent: no new cap
  ASSERT_EQ(rate.rate(), 300000);
  ASSERT_EQ(rate.cap(), 510000);
  EXPECT_EQ(Step(5999ms), 300000);
  EXPECT_EQ(Step(1ms), 510000);  // straight to the cap under 60 s
  EXPECT_EQ(Step(6s), 510000);   // the cap holds it
  clock.Advance(60s);
  EXPECT_EQ(Step(0ms), 637500);  // cap forgotten: a quarter up
  EXPECT_EQ(rate.cap(), 0);
}

TEST_F(MosaicRateSteps, CapRenewsFromTheOldOneWithinAMinute) {
  rate.Next(Now(), target, {});
  StepDrop(1s);  // 425000, cap 425000
  clock.Advance(20s);
  EXPECT_EQ(rate.Next(Now(), target, Drop(200000)), 200000);
  EXPECT_EQ(rate.cap(), 361250);  // 85 % of the old cap, not the estimate
  clock.Advance(61s);
  EXPECT_EQ(rate.Next(Now(), target, Drop(400000)), 170000);
  EXPECT_EQ(rate.cap(), 400000);  // a minute on: from the estimate
}

TEST_F(MosaicRateSteps, SkipsSmallIncreasesUnlessAtTheTarget) {
  rate.Next(Now(), target, {});  // 500000
  EXPECT_EQ(StepDrop(1s, 440000), 425000);
  ASSERT_EQ(rate.cap(), 440000);
  EXPECT_EQ(Step(6s), 425000);  // the cap is under 5 % more: skipped
  target = 440000;
  EXPECT_EQ(Step(0ms), 440000);  // the same step reaching the target is taken
}

TEST_F(MosaicRateSteps, PathChangeDoublesAgain) {
  target = 4000000;
  rate.Next(Now(), target, {});  // 1000000
  StepDrop(1s);                  // 850000
  rate.PathChanged();
  EXPECT_EQ(rate.cap(), 0);
  EXPECT_EQ(Step(2500ms), 1700000);
}

TEST(MosaicRateTest, Pace) {
  MosaicRate r;
  r.Next(0, 200000, {});
  EXPECT_EQ(r.Pace(), 600000);  // floor
  MosaicRate big;
  big.Next(0, 4000000, {});  // 1000000
  EXPECT_EQ(big.Pace(), 2500000);
  big.Next(1000, 4000000, {.drop_at_ms = 1000});  // 850000, cap 850000
  EXPECT_EQ(big.Pace(), 1020000);                 // 12/10 of the rate beats 115/100 of the cap
}

TEST(MosaicShapeTest, Table) {
  const struct {
    int cw, ch;
    int64_t rate;
    int max_fps, hint;
    MosaicShape want;
  } cases[] = {
      {1920, 1080, 4000000, 15, 0, {15, 1920, 1080}}, {1920, 1080, 300000, 15, 0, {15, 960, 540}},
      {400, 224, 20000, 15, 0, {6, 400, 224}},         // 3/4 would be under 320x180
      {1920, 1080, 100000, 15, 0, {5, 960, 540}},      // last step's result, at least 5
      {1920, 1080, 800000, 15, 0, {11, 1920, 1080}},   // carries 11 >= 10
      {1920, 1080, 800000, 15, 960, {15, 1440, 810}},  // growing to 1920 needs 12
      {1920, 1080, 4000000, 0, 0, {1, 1920, 1080}},    // highest rate taken as 1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShapeMosaic(c.cw, c.ch, c.rate, c.max_fps, c.hint), c.want) << c.rate << " hint " << c.hint;
  }
}

}  // namespace
}  // namespace tavrel::live

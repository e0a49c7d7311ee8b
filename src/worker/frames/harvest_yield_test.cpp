#include "worker/frames/harvest_yield.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace tavrel::worker {
namespace {

using namespace std::chrono_literals;

class HarvestYieldTest : public ::testing::Test {
 protected:
  // Runs HarvestYield on a task; the test moves the clock.
  std::future<bool> Start(const base::Deadline& ctx) {
    return std::async(std::launch::async,
                      [this, ctx] { return HarvestYield(clock_, ctx, waited_, [this] { return level_.load(); }); });
  }
  base::FakeClock clock_;
  base::Millis waited_{0};
  std::atomic<int> level_{0};
};

TEST_F(HarvestYieldTest, LevelZeroGoesOnWithoutWaitingUnlessTheContextEnded) {
  EXPECT_TRUE(HarvestYield(clock_, base::Deadline(), waited_, [] { return 0; }));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(HarvestYield(clock_, base::Deadline(stop.get_token()), waited_, [] { return 0; }));
  EXPECT_EQ(clock_.SleepCalls(), 0);
  EXPECT_EQ(waited_, 0ms);
}

TEST_F(HarvestYieldTest, WaitsInQuarterSecondsUntilTheAnalysisRecovers) {
  level_ = 2;
  auto go = Start(base::Deadline());
  EXPECT_EQ(clock_.WaitForSleepCall(1), 250ms);
  clock_.Advance(250ms);
  EXPECT_EQ(clock_.WaitForSleepCall(2), 250ms);
  level_ = 0;
  clock_.Advance(250ms);
  EXPECT_TRUE(go.get());
  EXPECT_EQ(waited_, 500ms);
}

TEST_F(HarvestYieldTest, AfterTwentySecondsInAllLevelOneGoesOnAndLevelTwoStops) {
  for (const auto& [level, want] : {std::pair{1, true}, {2, false}}) {
    waited_ = 19'750ms;  // most of it spent by earlier walks of the harvest
    level_ = level;
    const int calls = clock_.SleepCalls();
    auto go = Start(base::Deadline());
    clock_.WaitForSleepCall(calls + 1);
    clock_.Advance(250ms);
    EXPECT_EQ(go.get(), want) << level;
    EXPECT_EQ(waited_, 20'000ms);
    EXPECT_EQ(clock_.SleepCalls(), calls + 1);
    // Once spent, no further wait at all.
    EXPECT_EQ(HarvestYield(clock_, base::Deadline(), waited_, [&] { return level; }), want);
    EXPECT_EQ(clock_.SleepCalls(), calls + 1);
  }
}

TEST_F(HarvestYieldTest, AStopEndsTheWaitWithTheLevelsAnswer) {
  level_ = 2;
  std::stop_source stop;
  auto go = Start(base::Deadline(stop.get_token()));
  clock_.WaitForSleepCall(1);
  stop.request_stop();
  EXPECT_FALSE(go.get());
  EXPECT_EQ(waited_, 250ms);
}

}  // namespace
}  // namespace tavrel::worker

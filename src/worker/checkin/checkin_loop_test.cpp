// The check-in loop on a fake clock in a task group.
#include "worker/checkin/checkin_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "testkit/eventually.h"
#include "worker/hub/periodic.h"
#include "worker/hub/task_group.h"

namespace tavrel::worker {
namespace {

TEST(CheckinLoopTest, TheFirstTickComesAfterTenSecondsAndTheLoopEndsWithItsGroup) {
  base::FakeClock clock;
  std::atomic<int> ticks{0};
  CheckinLoop loop(CheckinLoopOptions{.clock = &clock, .presence_tick = [&] { ++ticks; }});
  TaskGroup tasks;
  Periodic periodic(clock, tasks);
  loop.Start(periodic);
  clock.WaitForSleepers(1);
  clock.Advance(base::Millis(9'999));
  clock.WaitForSleepers(1);
  EXPECT_EQ(ticks.load(), 0);
  clock.Advance(base::Millis(1));
  ASSERT_TRUE(testkit::Eventually([&] { return ticks.load() == 1; }));
  clock.WaitForSleepers(1);
  clock.Advance(base::Millis(10'000));
  ASSERT_TRUE(testkit::Eventually([&] { return ticks.load() == 2; }));
  clock.WaitForSleepers(1);
  tasks.Stop();
  EXPECT_TRUE(tasks.Wait(std::chrono::seconds(10))) << "the loop ends on its group's stop";
  clock.Advance(base::Millis(60'000));
  EXPECT_EQ(ticks.load(), 2);
}

TEST(CheckinLoopTest, ARoundTakesPresenceThenThePrunesThenTheMissingRules) {
  base::FakeClock clock;
  std::vector<std::string> steps;
  CheckinLoop loop(CheckinLoopOptions{.clock = &clock,
                                      .presence_tick = [&] { steps.push_back("presence"); },
                                      .prune = [&] { steps.push_back("prune"); },
                                      .missing_rules = [&] { steps.push_back("missing"); }});
  loop.Tick();
  EXPECT_EQ(steps, (std::vector<std::string>{"presence", "prune", "missing"}));
}

}  // namespace
}  // namespace tavrel::worker

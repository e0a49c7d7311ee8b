#include "worker/hub/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"

namespace tavrel::worker {
namespace {

using std::chrono::milliseconds;

TEST(TaskGroup, StopEndsTasksWaitingOnTheToken) {
  base::FakeClock clock;
  TaskGroup g;
  for (int i = 0; i < 3; ++i) g.Start([&](std::stop_token s) { clock.SleepFor(std::chrono::hours(1), s); });
  clock.WaitForSleepers(3);
  EXPECT_FALSE(g.Wait(milliseconds(50)));  // still waiting: the wait is bounded
  EXPECT_EQ(g.Running(), 3);
  g.Stop();
  EXPECT_TRUE(g.Wait(milliseconds(10'000)));
  EXPECT_EQ(g.Running(), 0);
}

TEST(TaskGroup, AThrowingTaskEndsAlone) {
  TaskGroup g;
  std::atomic<bool> other_ran{false};
  g.Start([](std::stop_token) { throw std::runtime_error("boom"); });
  g.Start([&](std::stop_token) { other_ran = true; });
  EXPECT_TRUE(g.Wait(milliseconds(10'000)));
  EXPECT_TRUE(other_ran);
}

TEST(TaskGroup, EndedTasksLeaveNoThreadBehind) {
  TaskGroup g;
  for (int i = 0; i < 50; ++i) {
    g.Start([](std::stop_token) {});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g.Running() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_EQ(g.Running(), 0);
  }
  // The last task's thread waits for the next Start or the end.
  EXPECT_EQ(g.Held(), 1u);
}

}  // namespace
}  // namespace tavrel::worker

#include "worker/hub/periodic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "worker/hub/task_group.h"

namespace tavrel::worker {
namespace {

// Waits at most 5 s of real time for done().
bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(PeriodicTest, EachRoundIsDueTheWaitItReturnedAfterItEnded) {
  base::FakeClock clock;
  TaskGroup tasks;
  Periodic periodic(clock, tasks);
  const int64_t t0 = clock.NowMs();
  std::mutex mu;
  std::vector<int64_t> runs;  // guarded by mu
  auto count = [&] {
    std::lock_guard lock(mu);
    return runs.size();
  };
  // Due at once, then 10 s, then 30 s after each round; the third ends it.
  periodic.Start(base::Millis(0), [&](std::stop_token) -> std::optional<base::Millis> {
    std::lock_guard lock(mu);
    runs.push_back(clock.NowMs() - t0);
    if (runs.size() == 3) return std::nullopt;
    return base::Millis(runs.size() == 1 ? 10'000 : 30'000);
  });
  ASSERT_TRUE(Eventually([&] { return count() == 1; }));
  clock.WaitForSleepers(1);
  clock.Advance(std::chrono::milliseconds(9'999));
  clock.WaitForSleepers(1);
  EXPECT_EQ(count(), 1u) << "not due before its wait is over";
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(Eventually([&] { return count() == 2; }));
  clock.WaitForSleepers(1);
  clock.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(Eventually([&] { return count() == 3; }));
  clock.Advance(std::chrono::hours(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::lock_guard lock(mu);
  EXPECT_EQ(runs, (std::vector<int64_t>{0, 10'000, 40'000}));
}

TEST(PeriodicTest, NoRoundStartsOnceTheGroupStopped) {
  base::FakeClock clock;
  TaskGroup tasks;
  Periodic periodic(clock, tasks);
  std::atomic<int> runs{0};
  periodic.Every(base::Millis(1'000), base::Millis(1'000), [&](std::stop_token) { ++runs; });
  clock.WaitForSleepers(1);
  tasks.Stop();
  clock.Advance(std::chrono::seconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
}  // namespace tavrel::worker

#include "live/gate.h"

#include <gtest/gtest.h>

#include <thread>

#include "live/wake.h"

namespace tavrel::live {
namespace {

TEST(GateTest, ShutTwiceKeepsFirstReason) {
  Gate g;
  EXPECT_TRUE(g.Shut("probing"));
  EXPECT_FALSE(g.Shut("other"));
  EXPECT_EQ(g.IsShut(), (std::pair<bool, std::string>{true, "probing"}));
  g.Open();
  EXPECT_EQ(g.IsShut(), (std::pair<bool, std::string>{false, ""}));
  g.Open();  // open stays open
  EXPECT_FALSE(g.IsShut().first);
}

TEST(GateTest, OpenReleasesWaiters) {
  Gate g;
  g.Shut("probing");
  std::thread waiter([&] { EXPECT_TRUE(g.Wait()); });
  g.Open();
  waiter.join();
  EXPECT_TRUE(g.Wait());  // open: returns at once
}

TEST(GateTest, WaitStopsOnRequestAndNoGateIsOpen) {
  Gate g;
  g.Shut("probing");
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(g.Wait(stop.get_token()));
  EXPECT_TRUE(WaitGate(nullptr, {}));
  EXPECT_EQ(IsShut(nullptr), (std::pair<bool, std::string>{false, ""}));
}

TEST(WakeTest, WakeReachesTakenSignalOnly) {
  const std::stop_token before = Woken();
  NotifyWake();
  EXPECT_TRUE(before.stop_requested());
  EXPECT_FALSE(Woken().stop_requested());
}

class FakeSleepClocks : public SleepClocks {
 public:
  int64_t AwakeNs() const override {
    reads++;
    return awake;
  }
  // Waits until the watcher has read the clocks n times in all.
  void WaitReads(int n) const {
    while (reads.load() < n) std::this_thread::yield();
  }
  mutable std::atomic<int> reads{0};
  int64_t TotalNs() const override { return total; }
  std::atomic<int64_t> awake{0}, total{0};
};

TEST(WakeTest, WatchSleepNoticesOnlyLongSleeps) {
  using namespace std::chrono;
  base::FakeClock ticker;
  FakeSleepClocks clocks;
  std::mutex mu;
  std::vector<nanoseconds> wakes;
  std::jthread watch([&](std::stop_token stop) {
    WatchSleep(stop, seconds(5), seconds(30), [&](nanoseconds excess) {
      std::lock_guard lock(mu);
      wakes.push_back(excess);
    }, clocks, ticker);
  });
  int ticks = 1;  // the first read is the start
  auto tick = [&](seconds awake, seconds total) {
    clocks.WaitReads(ticks);
    ticker.WaitForSleepers(1);
    clocks.awake += nanoseconds(awake).count();
    clocks.total += nanoseconds(total).count();
    const std::stop_token woken = Woken();
    ticker.Advance(seconds(5));
    clocks.WaitReads(++ticks);
    ticker.WaitForSleepers(1);  // the tick has been handled
    return woken.stop_requested();
  };
  EXPECT_FALSE(tick(seconds(20), seconds(20)));              // a stall: both clocks moved
  EXPECT_FALSE(tick(seconds(5), seconds(35)));               // 30 s more is not enough
  EXPECT_TRUE(tick(seconds(5), seconds(5) + minutes(10)));   // slept 10 minutes
  watch.request_stop();
  watch.join();
  ASSERT_EQ(wakes.size(), 1u);
  EXPECT_EQ(wakes[0], minutes(10));
}

}  // namespace
}  // namespace tavrel::live

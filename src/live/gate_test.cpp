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

struct FakeSleepClocks : SleepClocks {
  int64_t AwakeNs() const override { return awake; }
  int64_t TotalNs() const override { return total; }
  int64_t awake = 0, total = 0;
};

TEST(WakeTest, SleepWatchNoticesOnlyLongSleeps) {
  using namespace std::chrono;
  FakeSleepClocks clocks;
  SleepWatch watch(seconds(30), clocks);
  const struct {
    seconds awake, total;
    std::optional<nanoseconds> slept;
  } ticks[] = {
      {seconds(20), seconds(20), std::nullopt},             // a stall: both clocks moved
      {seconds(5), seconds(35), std::nullopt},              // 30 s more is not enough
      {seconds(5), seconds(5) + minutes(10), minutes(10)},  // slept 10 minutes
      {seconds(5), seconds(5), std::nullopt},               // measured from the last tick
  };
  for (const auto& t : ticks) {
    clocks.awake += nanoseconds(t.awake).count();
    clocks.total += nanoseconds(t.total).count();
    const std::stop_token woken = Woken();
    EXPECT_EQ(watch.Tick(), t.slept) << t.total.count();
    EXPECT_EQ(woken.stop_requested(), t.slept.has_value()) << t.total.count();
  }
}

}  // namespace
}  // namespace tavrel::live

#include "vision/decode/wake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tavrel::decode {
namespace {

using Steady = std::chrono::steady_clock;

// On the real clock: a Notify before the sleep is taken at once, one during
// it cuts it short, and without one the sleep lasts until its time.
TEST(WakeTest, RealClockSleepsEndAtTheirTimeOrTheNotify) {
  base::Clock& clock = base::SystemClock();
  Wake w;
  w.Notify();
  EXPECT_TRUE(w.SleepUntil(clock, clock.NowMs() + 30'000, {}));
  auto start = Steady::now();
  EXPECT_FALSE(w.SleepUntil(clock, clock.NowMs() + 50, {}));
  EXPECT_GE(Steady::now() - start, std::chrono::milliseconds(45));
  for (int round = 0; round < 3; ++round) {  // each Notify wakes one sleep, however many came before
    start = Steady::now();
    std::jthread waker([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      w.Notify();
    });
    EXPECT_TRUE(w.SleepUntil(clock, clock.NowMs() + 30'000, {}));
    EXPECT_LT(Steady::now() - start, std::chrono::seconds(10));
  }
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(w.SleepUntil(clock, clock.NowMs() + 30'000, stop.get_token()));
}

// On another clock the sleep goes through the clock: a Notify after an
// earlier one was used up still cuts the next sleep short.
TEST(WakeTest, OtherClocksAreWokenAgainAndAgain) {
  base::FakeClock clock;
  Wake w;
  for (int round = 0; round < 3; ++round) {
    std::jthread waker([&] {
      clock.WaitForSleepers(1);
      w.Notify();
    });
    EXPECT_TRUE(w.SleepUntil(clock, clock.NowMs() + 30'000, {}));
  }
  std::jthread mover([&] {
    clock.WaitForSleepers(1);
    clock.Advance(std::chrono::milliseconds(100));
  });
  EXPECT_FALSE(w.SleepUntil(clock, clock.NowMs() + 100, {}));
}

}  // namespace
}  // namespace tavrel::decode

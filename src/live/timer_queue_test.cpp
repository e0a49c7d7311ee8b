// The timer queue on a fake clock, and the thread it holds.
#include "live/timer_queue.h"

#include <gtest/gtest.h>

#include <atomic>

#include "testkit/eventually.h"
#include "testkit/threads.h"

namespace tavrel::live {
namespace {

TEST(TimerQueueTest, AQueueHoldsNoThreadUntilItsFirstTimer) {
  base::FakeClock clock;
  const int before = testkit::ThreadCount();
  TimerQueue queue(clock);
  EXPECT_EQ(testkit::ThreadCount(), before);
  std::atomic<int> ran{0};
  queue.At(clock.NowMs() + 1'000, [&] { ++ran; });
  EXPECT_EQ(testkit::ThreadCount(), before + 1);
  clock.WaitForSleepers(1);
  clock.Advance(base::Millis(999));
  clock.WaitForSleepers(1);
  EXPECT_EQ(ran.load(), 0);
  clock.Advance(base::Millis(1));
  ASSERT_TRUE(testkit::Eventually([&] { return ran.load() == 1; }));
}

TEST(TimerQueueTest, ACancelledTimerNeverRunsAndTheNextOneDoes) {
  base::FakeClock clock;
  TimerQueue queue(clock);
  std::atomic<int> ran{0};
  const uint64_t first = queue.At(clock.NowMs() + 10, [&] { ran += 10; });
  queue.At(clock.NowMs() + 20, [&] { ++ran; });
  queue.Cancel(first);
  clock.Advance(base::Millis(20));
  ASSERT_TRUE(testkit::Eventually([&] { return ran.load() == 1; }));
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace tavrel::live

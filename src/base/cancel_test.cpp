#include "base/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"

namespace tavrel::base {
namespace {

TEST(BoundedQueue, TryPushDropsWhenFullAndKeepsOrder) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  std::stop_source never;
  EXPECT_EQ(q.Pop(never.get_token()), 1);
  EXPECT_TRUE(q.TryPush(3));
  EXPECT_EQ(q.TryPop(), 2);
  EXPECT_EQ(q.TryPop(), 3);
  EXPECT_FALSE(q.TryPop());
}

TEST(BoundedQueue, PushDropOldestKeepsTheNewest) {
  BoundedQueue<int> q(3);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(q.PushDropOldest(i), 0u);
  EXPECT_EQ(q.PushDropOldest(4), 1u);
  EXPECT_EQ(q.PushDropOldest(5), 1u);
  EXPECT_EQ(q.TryPop(), 3);
  EXPECT_EQ(q.TryPop(), 4);
  EXPECT_EQ(q.TryPop(), 5);
  q.Close();
  q.PushDropOldest(6);
  EXPECT_FALSE(q.TryPop());
}

TEST(BoundedQueue, CloseDrainsThenEnds) {
  BoundedQueue<int> q(4);
  q.TryPush(7);
  q.Close();
  EXPECT_FALSE(q.TryPush(8));
  std::stop_source never;
  EXPECT_EQ(q.Pop(never.get_token()), 7);
  EXPECT_FALSE(q.Pop(never.get_token()));
  EXPECT_FALSE(q.Push(9, never.get_token()));
}

TEST(BoundedQueue, StopEndsBlockedWaiters) {
  BoundedQueue<int> q(1);
  q.TryPush(1);
  std::jthread pusher([&](std::stop_token st) { EXPECT_FALSE(q.Push(2, st)); });
  std::jthread popper([&](std::stop_token st) {
    BoundedQueue<int> empty(1);
    EXPECT_FALSE(empty.Pop(st));
  });
  pusher.request_stop();
  popper.request_stop();
}

TEST(BoundedQueue, BlockedPushResumesWhenRoomAppears) {
  BoundedQueue<int> q(1);
  q.TryPush(1);
  std::jthread pusher([&](std::stop_token st) { EXPECT_TRUE(q.Push(2, st)); });
  std::stop_source never;
  EXPECT_EQ(q.Pop(never.get_token()), 1);
  EXPECT_EQ(q.Pop(never.get_token()), 2);
}

TEST(Signal, FiresOnceAndWakesWaiters) {
  Signal s;
  std::jthread waiter([&](std::stop_token st) { EXPECT_TRUE(s.Wait(st)); });
  EXPECT_TRUE(s.Fire());
  EXPECT_FALSE(s.Fire());
  EXPECT_TRUE(s.Fired());
  waiter.join();
  Signal unfired;
  std::jthread stopped([&](std::stop_token st) { EXPECT_FALSE(unfired.Wait(st)); });
  stopped.request_stop();
}

TEST(Signal, WaitForGivesUpAfterItsTime) {
  Signal s;
  EXPECT_FALSE(s.WaitFor(Millis(20), {}));
  std::jthread firer([&] { s.Fire(); });
  EXPECT_TRUE(s.WaitFor(Millis(60'000), {}));
  Signal unfired;
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(unfired.WaitFor(Millis(60'000), stop.get_token()));
}

TEST(Deadline, EndsOnItsClockOrOnStop) {
  FakeClock clock;
  std::stop_source stop;
  const Deadline d = Deadline::In(Millis(1000), stop.get_token(), clock);
  EXPECT_FALSE(d.Passed());
  EXPECT_EQ(d.Remaining(), Millis(1000));
  EXPECT_EQ(d.Left(Millis(300)), Millis(300));
  clock.Advance(Millis(700));
  EXPECT_EQ(d.Left(Millis(3000)), Millis(300));
  // A narrower window keeps the earlier end and the same stop.
  const Deadline window = d.Within(Millis(100));
  EXPECT_EQ(window.Remaining(), Millis(100));
  EXPECT_EQ(d.Within(Millis(5000)).Remaining(), Millis(300));
  clock.Advance(Millis(300));
  EXPECT_TRUE(d.Passed());
  EXPECT_EQ(d.Left(Millis(3000)), Millis(0));

  const Deadline open(stop.get_token());
  EXPECT_FALSE(open.Passed());
  EXPECT_EQ(open.Remaining(), std::nullopt);
  EXPECT_EQ(open.Left(Millis(3000)), Millis(3000));
  stop.request_stop();
  EXPECT_TRUE(open.Passed());
  EXPECT_TRUE(window.Passed());
  EXPECT_EQ(open.Left(Millis(3000)), Millis(0));
}

TEST(FakeClock, SleepersWakeOnlyWhenTimeReachesTheirDeadline) {
  FakeClock clock(1000);
  std::atomic<bool> woke{false};
  std::jthread sleeper([&](std::stop_token st) {
    EXPECT_TRUE(clock.SleepFor(Millis(500), st));
    woke = true;
  });
  clock.WaitForSleepers(1);
  clock.Advance(Millis(499));
  EXPECT_FALSE(woke.load());
  clock.Advance(Millis(1));
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(clock.NowMs(), 1500);
}

// A sleep until a time the clock already reached ends at once; a span read
// before the clock moved would wait past it.
TEST(FakeClock, SleepsUntilATimeEvenWhenTheClockMovedFirst) {
  FakeClock clock(1000);
  const int64_t due = 1500;
  clock.Advance(Millis(500));
  std::stop_source never;
  EXPECT_TRUE(clock.SleepUntil(due, never.get_token()));
  std::atomic<bool> woke{false};
  std::jthread sleeper([&](std::stop_token st) {
    EXPECT_TRUE(clock.SleepUntil(due + 100, st));
    woke = true;
  });
  clock.WaitForSleepers(1);
  clock.Advance(Millis(99));
  EXPECT_FALSE(woke.load());
  clock.Advance(Millis(1));
  sleeper.join();
  EXPECT_TRUE(woke.load());
}

TEST(FakeClock, RecordsEachRequestedSleep) {
  FakeClock clock;
  std::jthread sleeper([&](std::stop_token st) {
    clock.SleepFor(Millis(1000), st);
    clock.SleepFor(Millis(2000), st);
  });
  EXPECT_EQ(clock.WaitForSleepCall(1), Millis(1000));
  clock.Advance(Millis(1000));
  EXPECT_EQ(clock.WaitForSleepCall(2), Millis(2000));
  clock.Advance(Millis(2000));
}

TEST(Clock, SleepsEndOnStop) {
  FakeClock fake;
  std::jthread a([&](std::stop_token st) { EXPECT_FALSE(fake.SleepFor(Millis(1'000'000), st)); });
  std::jthread b([&](std::stop_token st) { EXPECT_FALSE(SystemClock().SleepFor(Millis(3'600'000), st)); });
  fake.WaitForSleepers(1);
  a.request_stop();
  b.request_stop();
}

}  // namespace
}  // namespace tavrel::base

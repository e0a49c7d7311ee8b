// Deadlines on a fake clock as stop requests, and the task they cost.
#include "vision/pipeline/alarms.h"

#include <gtest/gtest.h>

#include "testkit/eventually.h"
#include "testkit/threads.h"

namespace tavrel::vision::pipeline {
namespace {

TEST(AlarmsTest, NoThreadUntilTheFirstDeadlineWhichStopsItsSourceOnTime) {
  base::FakeClock clock;
  const int before = testkit::ThreadCount();
  Alarms alarms(clock);
  EXPECT_EQ(testkit::ThreadCount(), before);
  std::stop_source src;
  Alarms::Guard guard = alarms.Watch(src, clock.NowMs() + 1'000);
  EXPECT_EQ(testkit::ThreadCount(), before + 1);
  clock.WaitForSleepers(1);
  clock.Advance(base::Millis(999));
  clock.WaitForSleepers(1);
  EXPECT_FALSE(src.stop_requested());
  clock.Advance(base::Millis(1));
  ASSERT_TRUE(testkit::Eventually([&] { return src.stop_requested(); }));
  EXPECT_TRUE(guard.Fired());
}

TEST(AlarmsTest, AGoneGuardStopsNothing) {
  base::FakeClock clock;
  Alarms alarms(clock);
  std::stop_source early, late;
  { Alarms::Guard gone = alarms.Watch(early, clock.NowMs() + 10); }
  Alarms::Guard kept = alarms.Watch(late, clock.NowMs() + 20);
  clock.Advance(base::Millis(20));
  ASSERT_TRUE(testkit::Eventually([&] { return late.stop_requested(); }));
  EXPECT_FALSE(early.stop_requested());
}

}  // namespace
}  // namespace tavrel::vision::pipeline

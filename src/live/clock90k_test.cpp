#include "live/clock90k.h"

#include <gtest/gtest.h>

namespace tavrel::live {
namespace {

TEST(Clock90kTest, FollowsTheClockAndWrapsAt32Bits) {
  base::FakeClock clock(1000);
  EXPECT_EQ(Now90k(clock), 90'000u);
  clock.Advance(base::Millis(40));
  EXPECT_EQ(Now90k(clock), 93'600u);
  // 2^32 / 90 ms is about 13.25 hours: the count wraps as RTP time does.
  EXPECT_EQ(MsTo90k(47'721'859), uint32_t(uint64_t(47'721'859) * 90 - (uint64_t(1) << 32)));
  EXPECT_EQ(MsTo90k(1'700'000'000'000), uint32_t(uint64_t(1'700'000'000'000) * 90));
}

}  // namespace
}  // namespace tavrel::live

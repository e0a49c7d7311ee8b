#include "vision/pipeline/stream_clock.h"

#include <gtest/gtest.h>

namespace tavrel::vision::pipeline {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kStart = 1'700'000'000'000'000'000;  // Unix ns
constexpr uint32_t kTicksPerFrame = 4500;              // 20 fps at 90 kHz
constexpr int64_t kFrameNs = 50'000'000;

TEST(StreamClock, LatenessIsMeasuredAgainstTheBestOfTheRecentWindow) {
  struct Case {
    const char* name;
    uint32_t first_ts;
    int64_t extra_delay_ns;  // of the last packet
    int64_t gap_before_last_ns;
    Nanos want_lateness;
  };
  const Case cases[] = {
      {"steady stream is never late", 1000, 0, kFrameNs, 0ns},
      {"200 ms late", 1000, 200'000'000, kFrameNs, 200ms},
      {"timestamps wrapping past 2^32 are small steps", 0xFFFFFFFFu - 10 * kTicksPerFrame, 0, kFrameNs, 0ns},
      {"a 6 s gap restarts the window", 1000, 6'000'000'000, kFrameNs, 0ns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamClock clk;
    uint32_t ts = c.first_ts;
    int64_t t = kStart;
    for (int i = 0; i < 40; ++i) {
      StreamClock::Step s = clk.Observe(t, ts);
      EXPECT_EQ(s.lateness, 0ns);
      t += kFrameNs;
      ts += kTicksPerFrame;
    }
    StreamClock::Step s = clk.Observe(t - kFrameNs + c.gap_before_last_ns + c.extra_delay_ns, ts);
    EXPECT_EQ(s.lateness, c.want_lateness);
    if (c.extra_delay_ns < 1'000'000'000) EXPECT_EQ(s.media_gap, Nanos(kFrameNs));
  }
}

TEST(StreamClock, LatenessBeforeAnyPacketIsZero) {
  StreamClock clk;
  EXPECT_EQ(clk.Lateness(kStart, 1234), 0ns);
  EXPECT_EQ(clk.LastPacket(), std::make_pair(int64_t{0}, uint32_t{0}));
}

// ext × 10^9 / 90000 overflows 64 bits after about 28.5 h of stream; at 29 h
// the offset must still be the arrival time's, not garbage.
TEST(StreamClock, TwentyNineHoursOfStreamKeepLatenessRight) {
  StreamClock clk;
  uint32_t ts = 0;
  int64_t t = kStart;
  const int64_t step_ns = 1'000'000'000;  // one packet a second
  for (int64_t i = 0; i < 29 * 3600; ++i) {
    ASSERT_EQ(clk.Observe(t, ts).lateness, 0ns) << "second " << i;
    t += step_ns;
    ts += 90000;
  }
  // A picture of the last second seen 200 ms later than the stream's pace.
  EXPECT_EQ(clk.Lateness(t - step_ns + 200'000'000, ts - 90000), 200ms);
}

TEST(StreamClock, FrameTimeTakesOffLatenessBelowThreeSeconds) {
  EXPECT_EQ(FrameTime(kStart, 200ms), kStart - 200'000'000);
  EXPECT_EQ(FrameTime(kStart, 3s), kStart);
  EXPECT_EQ(FrameTime(kStart, 0ns), kStart);
}

TEST(StreamClock, SnapshotCountsPacketsAndTheLargestGapUntilCleared) {
  StreamClock clk;
  clk.Observe(kStart, 0);
  clk.Observe(kStart + 700'000'000, 63000);
  clk.Observe(kStart + 800'000'000, 72000);
  EXPECT_EQ(clk.Snapshot(), std::make_pair(uint64_t{3}, Nanos(700ms)));
  clk.ResetMaxGap();
  EXPECT_EQ(clk.Snapshot().second, 0ns);
  clk.Reset();
  EXPECT_EQ(clk.Lateness(kStart, 0), 0ns);
}

}  // namespace
}  // namespace tavrel::vision::pipeline

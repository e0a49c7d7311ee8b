#include "worker/upkeep/cpu_meter.h"

#include <gtest/gtest.h>

namespace tavrel::worker {
namespace {

using std::chrono::milliseconds;

struct Meter {
  base::FakeClock clock{1'700'000'000'000};
  std::optional<int64_t> cpu_ns = 0;
  CpuMeter meter{clock, [this] { return cpu_ns; }};
};

TEST(CpuMeter, AnEmptyMeterHasNoFigureAndTheNextCallHasOne) {
  Meter m;
  EXPECT_FALSE(m.meter.Percent());  // takes the first sample
  m.clock.Advance(milliseconds(100));
  m.cpu_ns = 3'400'000;  // 3.4 ms over 100 ms
  EXPECT_EQ(RoundedPercent(m.meter.Percent()), 3.4);
}

TEST(CpuMeter, PercentOfOneCoreOverTheWindow) {
  struct Case {
    int64_t cpu_ms, wall_ms;
    double want;
  };
  for (const Case& c : {Case{5'000, 10'000, 50}, Case{40'000, 10'000, 400}, Case{0, 10'000, 0}}) {
    Meter m;
    m.meter.Sample();
    m.clock.Advance(milliseconds(c.wall_ms));
    m.cpu_ns = c.cpu_ms * 1'000'000;
    EXPECT_DOUBLE_EQ(*m.meter.Percent(), c.want) << c.cpu_ms;
  }
}

TEST(CpuMeter, OldSamplesLeaveTheWindow) {
  Meter m;
  m.meter.Sample();  // at 0 s, CPU 0
  m.clock.Advance(milliseconds(60'000));
  m.cpu_ns = 60'000'000'000;  // a busy first minute
  m.meter.Sample();
  m.clock.Advance(milliseconds(20'000));
  // The 0 s sample is 80 s old and goes; 60 s → 80 s was idle.
  EXPECT_DOUBLE_EQ(*m.meter.Percent(), 0);
}

TEST(CpuMeter, AnUnreadableCpuTimeAddsNoSample) {
  Meter m;
  m.cpu_ns.reset();
  m.meter.Sample();
  m.clock.Advance(milliseconds(1000));
  EXPECT_FALSE(m.meter.Percent());
}

TEST(CpuMeter, NoTimeBetweenSamplesGivesNoFigure) {
  Meter m;
  m.meter.Sample();
  EXPECT_FALSE(m.meter.Percent());
}

TEST(CpuMeter, PollingInATightLoopKeepsTheListBounded) {
  Meter m;
  m.meter.Sample();  // the oldest stays: every poll is inside the window
  for (int i = 1; i <= 10'000; ++i) {
    m.clock.Advance(milliseconds(1));
    m.cpu_ns = int64_t{i} * 500'000;  // half a core throughout
    ASSERT_DOUBLE_EQ(*m.meter.Percent(), 50) << i;
  }
  EXPECT_EQ(m.meter.SampleCount(), CpuMeter::kMaxSamples);
}

}  // namespace
}  // namespace tavrel::worker

#include "vision/runtime/stats.h"

#include <gtest/gtest.h>

namespace tavrel::vision::runtime {
namespace {

using std::chrono::milliseconds;

TEST(Recorder, EmptyIsAllZero) {
  Stats s = Recorder().Snapshot();
  EXPECT_EQ(s.calls, 0u);
  EXPECT_EQ(s.errors, 0u);
  EXPECT_EQ(s.p50, Nanos{0});
  EXPECT_EQ(s.p95, Nanos{0});
  EXPECT_EQ(s.max, Nanos{0});
  EXPECT_EQ(s.Mean(), Nanos{0});
  EXPECT_EQ(s.MeanBatch(), 0.0);
}

TEST(Recorder, OneCall) {
  Recorder r;
  r.Record(milliseconds(5), 1);
  Stats s = r.Snapshot();
  EXPECT_EQ(s.p50, milliseconds(5));
  EXPECT_EQ(s.p95, milliseconds(5));
  EXPECT_EQ(s.max, milliseconds(5));
  EXPECT_EQ(s.Mean(), milliseconds(5));
}

TEST(Recorder, PercentilesByIndex) {
  Recorder r;
  for (int i = 10; i >= 1; --i) r.Record(milliseconds(i), 2);
  Stats s = r.Snapshot();
  EXPECT_EQ(s.p50, milliseconds(6));
  EXPECT_EQ(s.p95, milliseconds(10));
  EXPECT_EQ(s.total, milliseconds(55));
  EXPECT_EQ(s.MeanBatch(), 2.0);
}

TEST(Recorder, PercentilesCoverTheLastWindowOnly) {
  Recorder r;
  // 476 slow calls, then 1024 fast ones overwrite them all.
  for (int i = 0; i < 476; ++i) r.Record(milliseconds(100), 1);
  for (int i = 0; i < 1024; ++i) r.Record(milliseconds(1), 1);
  Stats s = r.Snapshot();
  EXPECT_EQ(s.calls, 1500u);
  EXPECT_EQ(s.p95, milliseconds(1));
  EXPECT_EQ(s.max, milliseconds(100));
  // One more slow call replaces the oldest fast one in place.
  for (int i = 0; i < 100; ++i) r.Record(milliseconds(50), 1);
  EXPECT_EQ(r.Snapshot().p95, milliseconds(50));
  EXPECT_EQ(r.Snapshot().p50, milliseconds(1));
}

TEST(Recorder, FailuresCountOnlyAsErrors) {
  Recorder r;
  r.Record(milliseconds(4), 3);
  r.Fail();
  r.Fail();
  Stats s = r.Snapshot();
  EXPECT_EQ(s.errors, 2u);
  EXPECT_EQ(s.calls, 1u);
  EXPECT_EQ(s.items, 3u);
  EXPECT_EQ(s.Mean(), milliseconds(4));
}

}  // namespace
}  // namespace tavrel::vision::runtime

#include "recording/limits.h"

#include <cmath>

#include <gtest/gtest.h>

#include "recording/manager_testing.h"

namespace tavrel::recording {
namespace {

TEST(ParseMetaIntTest, OnlyWholeBase10Integers) {
  EXPECT_EQ(ParseMetaInt("14"), 14);
  EXPECT_EQ(ParseMetaInt("-5"), -5);
  EXPECT_EQ(ParseMetaInt("9223372036854775807"), INT64_MAX);
  for (const char* bad : {"", "12abc", " 5", "5 ", "0x10", "+5", "9223372036854775808", "1e3"}) {
    EXPECT_EQ(ParseMetaInt(bad), std::nullopt) << bad;
  }
}

using LimitsTest = testing::ManagerFixture;

TEST_F(LimitsTest, UnreadableValuesGiveTheDefaults) {
  store_->SetMeta("rec_ring_bytes", "1");  // keeps the first sizing away
  Manager m(MakeConfig());
  for (const char* bad : {"0", "-5", "12abc", "9223372036854775808", ""}) {
    store_->SetMeta("rec_retention_days", bad);
    store_->SetMeta("rec_event_retention_days", bad);
    store_->SetMeta("rec_ring_bytes", bad);
    store_->SetMeta("rec_events_bytes", bad);
    store_->SetMeta("rec_pinned_bytes_limit", bad);
    EXPECT_EQ(m.Limits(), (Limits{7, 30, 64424509440, 32212254720, 10737418240})) << bad;
  }
  store_->SetMeta("rec_retention_days", "14");
  EXPECT_EQ(m.Limits().retention_days, 14);
}

TEST_F(LimitsTest, SetLimitsChecksEveryBoundBeforeWriting) {
  Manager m(MakeConfig());
  const Limits low{1, 1, kGiB, kGiB, kGiB}, high{90, 365, 2 * kGiB, 3 * kGiB, 4 * kGiB};
  m.SetLimits(low);
  EXPECT_EQ(m.Limits(), low);
  m.SetLimits(high);
  EXPECT_EQ(m.Limits(), high);
  for (Limits bad : {Limits{0, 30, kGiB, kGiB, kGiB}, Limits{91, 30, kGiB, kGiB, kGiB}, Limits{7, 0, kGiB, kGiB, kGiB},
                     Limits{7, 366, kGiB, kGiB, kGiB}, Limits{7, 30, kGiB - 1, kGiB, kGiB},
                     Limits{7, 30, kGiB, kGiB - 1, kGiB}, Limits{7, 30, kGiB, kGiB, kGiB - 1}}) {
    bad.ring_bytes = bad.ring_bytes == kGiB ? 5 * kGiB : bad.ring_bytes;  // a good value would show a partial write
    try {
      m.SetLimits(bad);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(kErrLimitsOutOfRange));
    }
    EXPECT_EQ(m.Limits(), high);
  }
}

TEST_F(LimitsTest, FirstSizingFollowsTheFreeSpace) {
  struct Case {
    int64_t free;
    int64_t ring, events;
  };
  for (const Case& c : {Case{-1, 64424509440, 32212254720}, Case{0, 64424509440, 32212254720},
                        Case{200 * kGiB, 128849018880, 64424509440}}) {
    store_->SetMeta("rec_ring_bytes", "");
    FreeBytes([&] { return c.free; });
    Manager m(MakeConfig());
    EXPECT_EQ(m.Limits().ring_bytes, c.ring) << c.free;
    EXPECT_EQ(m.Limits().events_bytes, c.events) << c.free;
  }
  // A stored ring size is never resized.
  FreeBytes([] { return 10 * kGiB; });
  Manager m(MakeConfig());
  EXPECT_EQ(m.Limits().ring_bytes, 128849018880);
}

TEST(ClampBytesTest, DoublesStayInRange) {
  EXPECT_EQ(ClampBytes(-1), 0);
  EXPECT_EQ(ClampBytes(std::nan("")), 0);
  EXPECT_EQ(ClampBytes(1e300), INT64_MAX);
  EXPECT_EQ(ClampBytes(12.9), 12);
}

}  // namespace
}  // namespace tavrel::recording

#include "recording/plan.h"

#include <gtest/gtest.h>

#include "recording/limits.h"
#include "recording/manager_testing.h"
#include "recording/segment_testing.h"
#include "store/events.h"
#include "store/recording.h"

namespace tavrel::recording {
namespace {

constexpr int64_t kMin = 60'000;

class PlanTest : public testing::ManagerFixture {
 protected:
  // Segments of the camera covering the last `minutes` minutes with `bytes`
  // in all.
  void Recorded(const std::string& did, int minutes, int64_t bytes, const std::string& quality = "hd") {
    const int64_t now = clock_.NowMs();
    store::AddSegment(*store_, {.did = did, .quality = quality, .start_ms = now - minutes * kMin, .end_ms = now,
                                .bytes = bytes, .path = "Recordings/" + did + "/" + quality + ".mp4"});
  }
};

TEST_F(PlanTest, SharesSplitTheRing) {
  Manager m(MakeConfig());
  Plan empty = m.PlanRing(60 * kGiB, {});
  EXPECT_TRUE(empty.shares.empty());
  EXPECT_EQ(empty.default_share, 60 * kGiB);

  Settings("a", "continuous", "hd");
  Settings("b", "continuous", "sd");
  Settings("ev", "events", "hd");
  Plan p = m.PlanRing(60 * kGiB, {{"a", kGiB}, {"b", kGiB}, {"ev", 2 * kGiB}});
  EXPECT_EQ(p.default_share, 20 * kGiB);
  EXPECT_EQ(p.shares.at("a"), 29 * kGiB);
  EXPECT_EQ(p.shares.at("b"), 29 * kGiB);
  EXPECT_EQ(p.shares.at("ev"), 20 * kGiB);
  EXPECT_EQ(p.others, 2 * kGiB);
}

TEST_F(PlanTest, RatesCountQualitiesWithFiveMinutes) {
  Recorded("a", 4, 4000);
  Manager m(MakeConfig());
  EXPECT_FALSE(m.BytesPerDay("a").measured);
  Recorded("a", 5, 5000, "sd");
  Rate r = m.BytesPerDay("a");
  EXPECT_TRUE(r.measured);
  EXPECT_EQ(r.bytes_per_day, 5000 * 288);  // the 4-minute HD ring does not count
}

TEST_F(PlanTest, ClipRateSpansAtLeastADay) {
  store::PutEvent(*store_, {.id = "e", .did = "a"});
  store::PutEventClip(*store_, {.event_id = "e", .did = "a", .bytes = 1000, .path = "p",
                                .created_ms = clock_.NowMs() - 2 * 3'600'000});
  Manager m(MakeConfig());
  EXPECT_EQ(m.ClipsPerDay(), 1000);
}

TEST_F(PlanTest, AutoRingBytes) {
  Settings("a", "continuous", "hd");
  Manager m(MakeConfig());
  try {
    m.AutoRingBytes(7);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(kErrRateUnknown));
  }
  // 10 GiB a day: 5 minutes of 10 GiB / 288.
  Recorded("a", 5, 10 * kGiB / 288);
  AutoRing r = m.AutoRingBytes(7);
  EXPECT_EQ(r.ring_bytes, 77 * kGiB);
  EXPECT_FALSE(r.capped);
  EXPECT_FALSE(r.free_after.has_value());
  EXPECT_EQ(r.days, 7);

  FreeBytes([] { return 3 * kGiB; });
  r = m.AutoRingBytes(7);
  EXPECT_EQ(r.ring_bytes, kGiB);
  EXPECT_TRUE(r.capped);
  EXPECT_EQ(r.days, 0.1);

  FreeBytes([] { return 40 * kGiB; });
  r = m.AutoRingBytes(7);
  EXPECT_TRUE(r.capped);
  EXPECT_EQ(r.ring_bytes, 35 * kGiB);  // free + the ring's own bytes, less the floor, whole GiB down
  EXPECT_EQ(*r.free_after, 40 * kGiB + 10 * kGiB / 288 - 35 * kGiB);
  EXPECT_EQ(r.days, 3.5);
}

TEST_F(PlanTest, FoldersHoldingOnlyDsStoreGo) {
  testing::WriteFile(data() / "Recordings/a/2026-01-01/.DS_Store", {1});
  testing::WriteFile(data() / "Recordings/b/2026-01-01/keep.mp4", {1});
  testing::WriteFile(data() / "Events/2026-01-01/.DS_Store", {1});
  std::filesystem::create_directories(data() / "Events/mine");
  Manager m(MakeConfig());
  m.PruneClips();
  EXPECT_FALSE(std::filesystem::exists(data() / "Recordings/a"));
  EXPECT_TRUE(std::filesystem::exists(data() / "Recordings/b/2026-01-01/keep.mp4"));
  EXPECT_FALSE(std::filesystem::exists(data() / "Events/2026-01-01"));
  EXPECT_TRUE(std::filesystem::exists(data() / "Events/mine"));  // not a date: not ours
}

TEST(CameraDaysTest, LimitedBy) {
  struct Case {
    std::string mode;
    Rate rate;
    int64_t days, share;
    std::optional<double> estimated, effective;
    std::string limited_by;
  };
  const Rate ten{10 * kGiB, true}, unmeasured{};
  for (const Case& c : {Case{"off", unmeasured, 7, 0, std::nullopt, std::nullopt, "off"},
                        Case{"events", ten, 7, 20 * kGiB, 2.0, kEventsModeDays, "events_mode"},
                        Case{"continuous", ten, 7, 100 * kGiB, 10.0, 7.0, "days"},
                        Case{"continuous", ten, 7, 35 * kGiB, 3.5, 3.5, "space"},
                        Case{"continuous", Rate{0, true}, 7, kGiB, 0.0, 0.0, "space"},
                        Case{"continuous", unmeasured, 7, kGiB, std::nullopt, std::nullopt, "measuring"}}) {
    const RingDays d = CameraDays(c.mode, c.rate, c.days, c.share);
    EXPECT_EQ(d.ring_days_estimated, c.estimated) << c.mode;
    EXPECT_EQ(d.ring_days_effective, c.effective) << c.mode;
    EXPECT_EQ(d.limited_by, c.limited_by) << c.mode;
    EXPECT_EQ(d.bytes_per_day.has_value(), c.rate.measured) << c.mode;
  }
}

TEST(CutToTenthTest, Truncates) {
  EXPECT_EQ(CutToTenth(3.19), 3.1);
  EXPECT_EQ(CutToTenth(0.06), 0);
}

}  // namespace
}  // namespace tavrel::recording

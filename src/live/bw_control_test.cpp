#include "live/bw_control.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "live/session_stats.h"
#include "live/slot_quality.h"

namespace tavrel::live {
namespace {

// A slot under automatic control that records the tiers it is given.
class TierSlot : public Slot {
 public:
  TierSlot(std::string id, bool selected, int h, bool track = false) : id_(std::move(id)) {
    v.selected = selected;
    v.h = h;
    v.track = track;
    v.view = selected ? kTierHD : kTierSD;
    v.tier = v.view;
  }
  const std::string& id() const override { return id_; }
  SlotState Snapshot() const override { return {}; }
  uint64_t Ask() override { return 0; }
  void Point(const std::string&, const std::string&, uint64_t) override {}
  void Tick(int64_t) override {}
  void Close(bool) override {}
  SlotTile TakeTile() override { return {}; }
  std::optional<AutoSlotView> Auto() const override { return v; }
  void Retarget(const std::string&, std::string, std::optional<SlotView>) override {}
  void SetTier(int tier) override {
    v.tier = TrackTier(std::max(v.view, tier), v.track);
    changes.push_back(tier);
  }

  AutoSlotView v;
  std::vector<int> changes;

 private:
  std::string id_;
};

class BwControlTest : public ::testing::Test {
 protected:
  void SetUp() override { SetTuning({}); }
  void TearDown() override { SetTuning({}); }
  // Slots in priority order: selected first, then by height.
  std::vector<AutoEntry> List() {
    std::vector<AutoEntry> out;
    for (auto& s : slots) out.push_back({s->id(), s, *s->Auto()});
    return out;
  }
  // One 250 ms step: `bytes` more sent, `buffered` waiting, frame delay d.
  void Step(base::Millis d, uint64_t bytes = 10'000, size_t buffered = 0, bool app_bad = false) {
    now += 250;
    sent += bytes;
    bw.Step(now, SctpFigures{sent, buffered, base::Millis(20)}, d, app_bad, [this] { return List(); });
  }
  // Steps for `ms` at delay d.
  void For(int64_t ms, base::Millis d, uint64_t bytes = 10'000, size_t buffered = 0) {
    for (int64_t t = 0; t < ms; t += 250) Step(d, bytes, buffered);
  }
  int Changes() {
    int n = 0;
    for (auto& s : slots) n += static_cast<int>(s->changes.size());
    return n;
  }

  int64_t now = 1'700'000'000'000;
  uint64_t sent = 0;
  BwControl bw;
  std::vector<std::shared_ptr<TierSlot>> slots = {
      std::make_shared<TierSlot>("selected", true, 400), std::make_shared<TierSlot>("big", false, 300),
      std::make_shared<TierSlot>("small", false, 100)};
};

TEST_F(BwControlTest, DoesNothingWithoutSctpAndKeepsNoTimestamps) {
  bw.Step(now, std::nullopt, base::Millis(2000), false, [this] { return List(); });
  EXPECT_FALSE(bw.weak());
  EXPECT_EQ(bw.up_wait(), base::Millis(0));
  EXPECT_EQ(Changes(), 0);
}

TEST_F(BwControlTest, SmoothDelayOfExactly150msNeitherStepsUpNorDown) {
  // From above, the smoothed value settles on exactly 150 ms.
  For(2000, base::Millis(170));
  for (auto& s : slots) s->changes.clear();
  for (int i = 0; i < 400 && bw.smooth() != std::chrono::milliseconds(150); ++i) Step(base::Millis(150));
  ASSERT_EQ(bw.smooth(), std::chrono::milliseconds(150));
  int before = Changes();
  For(60'000, base::Millis(150));
  EXPECT_EQ(Changes(), before);
}

TEST_F(BwControlTest, GradualStepsDownTakeTheLowestPriorityFirstAndKeepTheSelectedAtSd) {
  For(250, base::Millis(0));
  std::vector<std::string> order;
  for (int i = 0; i < 40; ++i) {
    for (auto& s : slots) s->changes.clear();
    Step(base::Millis(400));  // smoothed delay well over 150 ms, under 500
    for (auto& s : slots)
      if (!s->changes.empty()) order.push_back(s->id() + std::to_string(s->v.tier));
  }
  // One slot a second, lowest priority first; the selected one never below SD.
  EXPECT_EQ(order, (std::vector<std::string>{"small2", "big2", "selected1"}));
}

TEST_F(BwControlTest, OverHalfASecondSendsSelectedToSdAndOthersToKeyframes) {
  For(500, base::Millis(0));
  Step(base::Millis(501));
  EXPECT_EQ(slots[0]->v.tier, kTierSD);
  EXPECT_EQ(slots[1]->v.tier, kTierKeyframes);
  EXPECT_EQ(slots[2]->v.tier, kTierKeyframes);
  EXPECT_FALSE(bw.weak());
}

TEST_F(BwControlTest, WeakByDelayPausesTheUnselected) {
  For(500, base::Millis(0));
  Step(base::Millis(1501));
  EXPECT_TRUE(bw.weak());
  EXPECT_EQ(slots[0]->v.tier, kTierSD);
  EXPECT_EQ(slots[1]->v.tier, kTierPaused);
  EXPECT_EQ(slots[2]->v.tier, kTierPaused);
}

TEST_F(BwControlTest, WeakByAStuckSctpBufferEvenWithASmallFrameDelay) {
  For(500, base::Millis(0));
  For(3000, base::Millis(10), 0, 100'000);  // nothing sent, 100 KB waiting: stuck for 2.75 s
  EXPECT_FALSE(bw.weak());
  Step(base::Millis(10), 0, 100'000);  // 3 s
  EXPECT_TRUE(bw.weak());
  EXPECT_EQ(slots[2]->v.tier, kTierPaused);
  auto stats = nlohmann::json::parse(StatsMessage(bw, {}, std::nullopt));
  EXPECT_EQ(stats["network"], "weak");
}

TEST_F(BwControlTest, AGradualStepNeverPausesATrackButTheHalfSecondRuleDoes) {
  slots = {std::make_shared<TierSlot>("track", false, 100, true)};
  For(500, base::Millis(0));
  For(10'000, base::Millis(400));
  EXPECT_EQ(slots[0]->v.tier, kTierSD);
  Step(base::Millis(501));
  EXPECT_EQ(slots[0]->v.tier, kTierPaused);
}

TEST_F(BwControlTest, FailedTrialsBlockTheSlotForTheDoubledWait) {
  slots = {std::make_shared<TierSlot>("selected", true, 400)};
  slots[0]->v.tier = kTierSD;  // held down by an earlier step
  For(250, base::Millis(0));
  std::vector<int64_t> waits;
  for (int trial = 0; trial < 4; ++trial) {
    int64_t started = now;
    while (!bw.trial() && now - started < 200'000) Step(base::Millis(0));
    ASSERT_TRUE(bw.trial()) << "trial " << trial;
    EXPECT_EQ(slots[0]->v.tier, kTierHD);
    waits.push_back((now - started) / 1000);
    // The trial fails: the delay rises within 5 s; the slot goes down again.
    For(1000, base::Millis(400));
    EXPECT_FALSE(bw.trial());
    EXPECT_EQ(slots[0]->v.tier, kTierSD);
  }
  // Each later trial waits the doubled wait: 20, 40, 80, 80 s.
  EXPECT_EQ(bw.up_wait(), base::Millis(80'000));
  ASSERT_EQ(waits.size(), 4u);
  EXPECT_GE(waits[1], 20);
  EXPECT_LE(waits[1], 22);
  EXPECT_GE(waits[2], 40);
  EXPECT_LE(waits[2], 42);
  EXPECT_GE(waits[3], 80);
  EXPECT_LE(waits[3], 82);
  EXPECT_EQ(bw.blocked(), 1u);
}

TEST_F(BwControlTest, AConfirmedTrialRestoresTheWait) {
  slots = {std::make_shared<TierSlot>("a", true, 400), std::make_shared<TierSlot>("b", false, 100)};
  slots[0]->v.tier = kTierSD;
  slots[1]->v.tier = kTierKeyframes;
  For(10'250, base::Millis(0));  // good for 10 s less a step
  EXPECT_EQ(slots[0]->v.tier, kTierSD);
  Step(base::Millis(0));
  EXPECT_EQ(slots[0]->v.tier, kTierHD);  // highest priority first
  EXPECT_EQ(slots[1]->v.tier, kTierKeyframes);
  For(5'250, base::Millis(0));
  EXPECT_FALSE(bw.trial());
  EXPECT_EQ(bw.up_wait(), base::Millis(10'000));
}

TEST_F(BwControlTest, NoStepUpWithoutHeadroomUntilTheEstimateIs30sOld) {
  slots = {std::make_shared<TierSlot>("a", true, 400)};
  slots[0]->v.tier = kTierSD;
  slots[0]->v.bitrate = 1'000'000;
  For(250, base::Millis(0), 0);
  // 300 kbit/s measured while the buffer was full: the estimate.
  Step(base::Millis(0), 9'375, 100'000);
  EXPECT_NEAR(bw.estimate(), 300'000, 1);
  For(29'000, base::Millis(0), 0);
  EXPECT_EQ(slots[0]->v.tier, kTierSD) << "1.3 x 1 Mbit/s does not fit 300 kbit/s";
  For(1'500, base::Millis(0), 0);
  EXPECT_EQ(slots[0]->v.tier, kTierHD) << "an estimate 30 s old no longer holds it back";
}

TEST_F(BwControlTest, BadAppReportsKeepTheConnectionFromBeingGood) {
  slots[0]->v.tier = kTierSD;
  For(250, base::Millis(0));
  for (int i = 0; i < 80; ++i) Step(base::Millis(0), 10'000, 0, true);
  EXPECT_EQ(slots[0]->v.tier, kTierSD);
  EXPECT_EQ(slots[2]->v.tier, kTierKeyframes) << "a bad report is a reason to step down";
}

TEST(AppReportTest, BadOnLongGapsOrManyLateFramesWhateverTheNumbers) {
  struct Case {
    AppTileStats t;
    bool bad;
  } cases[] = {
      {{.received = 100, .late = 9}, false},
      {{.received = 100, .late = 11}, true},
      {{.received = 0, .late = 50}, false},
      {{.received = 10, .late = 1, .max_gap_ms = 1000}, false},
      {{.received = 10, .late = 1, .max_gap_ms = 1001}, true},
      {{.received = -5, .late = -5, .max_gap_ms = -1}, false},
      {{.received = INT64_MAX, .late = INT64_MAX}, true},  // no overflow
      {{.received = 5, .late = INT64_MIN}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(AppReportBad({{"s", c.t}}), c.bad) << c.t.received << " " << c.t.late;
}

TEST(StatsMessageTest, ReportsTheConnectionAndEveryTile) {
  BwControl bw;
  std::map<std::string, SlotTile> tiles;
  tiles["frames:cam1:hd"] = {.bitrate = 800, .sent = 10, .dropped = 2, .skipped = 1, .queue_ms = 40,
                             .start = SlotStart{.slot = "frames:cam1:hd", .did = "cam1", .quality = "hd", .at_ms = 1}};
  auto j = nlohmann::json::parse(StatsMessage(bw, tiles, ParsePath("relay/srflx/udp")));
  EXPECT_EQ(j["type"], "stats");
  EXPECT_EQ(j["queue_ms"], 0);
  EXPECT_FALSE(j.contains("bandwidth"));
  EXPECT_FALSE(j.contains("rtt_ms"));
  EXPECT_EQ(j["network"], "ok");
  EXPECT_EQ(j["path"], nlohmann::json::parse(R"({"local":"relay","remote":"srflx","protocol":"udp","relay":true})"));
  EXPECT_EQ(j["tiles"]["frames:cam1:hd"]["dropped"], 2);
  EXPECT_EQ(j["tiles"]["frames:cam1:hd"]["start"]["did"], "cam1");
  EXPECT_FALSE(ParsePath(""));
  EXPECT_FALSE(ParsePath("host/udp"));
}

}  // namespace
}  // namespace tavrel::live

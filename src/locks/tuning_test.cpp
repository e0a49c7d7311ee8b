#include "locks/tuning.h"

#include <gtest/gtest.h>

namespace tavrel::locks {
namespace {

using Strings = std::vector<std::string>;

constexpr char kLock[] = "lock_00000000000000a1";

// Tunes n times from the configured sensitivity, carrying the record.
std::optional<store::LockTuning> TuneTimes(std::string_view configured, int n,
                                           std::optional<store::LockTuning> r = std::nullopt) {
  for (int i = 0; i < n; ++i) r = Tune(kLock, r, configured, {"evt_" + std::to_string(i)}, 1000 * (i + 1)).record;
  return r;
}

TEST(TuningLadderTest, StepsDownAndHoldsAtTheLowest) {
  struct Case {
    std::string configured;
    int tunings;
    std::string sensitivity;
    int64_t steps;
    bool floor;
  };
  const Case cases[] = {
      {"high", 1, "medium", 1, false}, {"high", 2, "low", 2, false},   {"high", 3, "low", 2, true},
      {"high", 4, "low", 2, true},     {"medium", 1, "low", 1, false}, {"medium", 2, "low", 1, true},
      {"low", 1, "low", 0, true},      {"odd", 1, "low", 1, false},
  };
  for (const auto& c : cases) {
    auto r = TuneTimes(c.configured, c.tunings);
    EXPECT_EQ(r->sensitivity, c.sensitivity) << c.configured << " x" << c.tunings;
    EXPECT_EQ(r->steps, c.steps) << c.configured << " x" << c.tunings;
    EXPECT_EQ(r->floor, c.floor) << c.configured << " x" << c.tunings;
    EXPECT_EQ(r->base, c.configured);
    EXPECT_EQ(json::Parse(r->history).size(), size_t(c.tunings));
  }
}

TEST(TuningLadderTest, TheEntryTellsTheStep) {
  auto first = Tune(kLock, std::nullopt, "high", {"evt_a", "evt_b"}, 5000);
  EXPECT_EQ(first.from, "high");
  EXPECT_EQ(first.entry, R"({"at_lowest":false,"at_ms":5000,"false_alarm_events":["evt_a","evt_b"],"from":"high",)"
                         R"("rereference":true,"steps":1,"to":"medium"})");
  EXPECT_EQ(first.record.tuned_ms, 5000);
  EXPECT_EQ(json::Parse(first.record.history), json::Json::array({json::Parse(first.entry)}));
  auto third = Tune(kLock, TuneTimes("high", 2), "high", {"evt_c"}, 9000);
  EXPECT_EQ(third.from, "low");
  EXPECT_EQ(json::Parse(third.entry)["at_lowest"], true);
}

TEST(TuningLadderTest, ABaseChangeStartsAfresh) {
  auto r = TuneTimes("high", 2);
  // The owner set "medium": the record no longer applies...
  EXPECT_EQ(TunedSensitivity(r, "medium"), "medium");
  EXPECT_EQ(AutoTunedJson(r, "medium"), nullptr);
  // ...and the next tuning starts from it with an empty history.
  auto next = Tune(kLock, r, "medium", {"evt_x"}, 50'000).record;
  EXPECT_EQ(next.base, "medium");
  EXPECT_EQ(next.sensitivity, "low");
  EXPECT_EQ(next.steps, 1);
  EXPECT_EQ(json::Parse(next.history).size(), 1u);
}

TEST(TuningLadderTest, TwentyOneEntriesKeepTheLast20) {
  auto r = TuneTimes("high", 21);
  const json::Json h = json::Parse(r->history);
  ASSERT_EQ(h.size(), 20u);
  EXPECT_EQ(h.front()["false_alarm_events"], json::Json::array({"evt_1"}));
  EXPECT_EQ(h.back()["false_alarm_events"], json::Json::array({"evt_20"}));
}

TEST(TuningLadderTest, AStoredHistoryThatDoesNotDecodeStartsEmpty) {
  for (const char* stored : {"not json", "{\"a\":1}", "", "[1,"}) {
    store::LockTuning damaged{.lock_id = kLock,
                              .base = "high",
                              .sensitivity = "medium",
                              .steps = 1,
                              .floor = false,
                              .tuned_ms = 1,
                              .history = stored};
    auto next = Tune(kLock, damaged, "high", {"evt_a"}, 10).record;
    EXPECT_EQ(next.sensitivity, "low") << stored;
    EXPECT_EQ(json::Parse(next.history).size(), 1u) << stored;
  }
}

TEST(TunedSensitivityTest, AppliesOnlyToItsBaseAndWithSteps) {
  EXPECT_EQ(TunedSensitivity(std::nullopt, "high"), "high");
  EXPECT_EQ(AutoTunedJson(std::nullopt, "high"), nullptr);
  auto low = TuneTimes("low", 1);  // steps 0: the configured one stays
  EXPECT_EQ(TunedSensitivity(low, "low"), "low");
  EXPECT_EQ(AutoTunedJson(low, "low"), nullptr);
  auto r = TuneTimes("high", 3);
  EXPECT_EQ(TunedSensitivity(r, "high"), "low");
  EXPECT_EQ(AutoTunedJson(r, "high"), json::Parse(R"({"steps":2,"sensitivity":"low","base_sensitivity":"high",)"
                                                  R"("at":3,"at_lowest":true,"reason":"false_alarms"})"));
}

store::LockTrace FalseAlarm(const std::string& lock, const std::string& event, const std::string& incident,
                            int64_t at_ms) {
  store::LockTrace t;
  t.lock_id = lock;
  t.event_id = event;
  t.incident_id = incident;
  t.at_ms = at_ms;
  t.verdict = "false_alarm";
  return t;
}

TEST(DueTunesTest, TwoIncidentsAfterTheLastTuningCallForOne) {
  const std::string a = "lock_a", b = "lock_b", c = "lock_c";
  struct Case {
    const char* what;
    std::vector<store::LockTrace> traces;
    std::map<std::string, int64_t, std::less<>> tuned;
    std::vector<DueTune> want;
  };
  const std::vector<Case> cases = {
      {"one incident with three traces",
       {FalseAlarm(a, "e3", "inc_1", 30), FalseAlarm(a, "e2", "inc_1", 20), FalseAlarm(a, "e1", "inc_1", 10)},
       {},
       {}},
      {"a second incident",
       {FalseAlarm(a, "e4", "inc_2", 40), FalseAlarm(a, "e3", "inc_1", 30), FalseAlarm(a, "e2", "inc_1", 20)},
       {},
       {{a, {"e4", "e3", "e2"}}}},
      {"two traces without incidents are two",
       {FalseAlarm(b, "e2", "", 20), FalseAlarm(b, "e1", "", 10)},
       {},
       {{b, {"e2", "e1"}}}},
      {"only traces after the last tuning count",
       {FalseAlarm(a, "e3", "inc_3", 30), FalseAlarm(a, "e2", "inc_2", 20), FalseAlarm(a, "e1", "inc_1", 10)},
       {{a, 20}},
       {}},
      {"locks apart",
       {FalseAlarm(a, "e2", "inc_2", 20), FalseAlarm(c, "e3", "inc_3", 30), FalseAlarm(c, "e4", "inc_4", 40),
        FalseAlarm(b, "e1", "inc_1", 10)},
       {},
       {{c, {"e3", "e4"}}}},
  };
  for (const auto& cs : cases) {
    auto got = DueTunes(cs.traces, cs.tuned);
    ASSERT_EQ(got.size(), cs.want.size()) << cs.what;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].lock_id, cs.want[i].lock_id) << cs.what;
      EXPECT_EQ(got[i].event_ids, cs.want[i].event_ids) << cs.what;
    }
  }
}

}  // namespace
}  // namespace tavrel::locks

#include "store/lock_traces.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "store/events.h"
#include "store/locks.h"
#include "store/review.h"
#include "store/test_fixture.h"
#include "store/test_rows.h"

namespace tavrel::store {
namespace {

using testing::ThrowsNotFound;
using Strings = std::vector<std::string>;

LockTrace Tr(std::string event, int64_t at, std::string lock = "lock_1") {
  LockTrace t;
  t.event_id = std::move(event);
  t.lock_id = std::move(lock);
  t.did = "c1";
  t.kind = "lock_moved";
  t.at_ms = at;
  t.sensitivity = "normal";
  t.params = "v1";
  t.trace = "[]";
  t.created_ms = at;
  return t;
}

Strings Events(const std::vector<LockTrace>& ts) { return testing::Keys(ts, &LockTrace::event_id); }

class LockTracesTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    PutLocks(*store_, {{"lock_1", "c1", "{}", true, "unknown", 0, 1}, {"lock_2", "c2", "{}", true, "unknown", 0, 1}});
  }
  void Ev(const std::string& id, const std::string& incident = "") {
    Event e;
    e.id = id;
    e.kind = "lock_moved";
    e.did = "c1";
    PutEvent(*store_, e);
    if (!incident.empty()) SetEventIncident(*store_, id, incident);
  }
  void Incident(const std::string& id, int64_t opened = 1, const std::string& state = "open") {
    LockIncident i;
    i.id = id;
    i.lock_id = "lock_1";
    i.state = state;
    i.opened_ms = opened;
    PutLockIncident(*store_, i);
  }
};

TEST(LockTraceLabel, FalseAlarmsWeighMost) {
  struct Case {
    const char* name;
    std::string verdict;
    int64_t acked_ms;
    std::string feedback;
    std::string want;
  };
  std::vector<Case> cases = {
      {"nothing", "", 0, "", ""},
      {"acked", "", 5, "", "acked"},
      {"ok", "ok", 5, "", "ok"},
      {"ok but wrong", "ok", 5, "{\"verdict\":\"wrong\"}", "false_alarm"},
      {"false alarm", "false_alarm", 0, "", "false_alarm"},
      {"wrong with spaces", "", 0, "{ \"verdict\" : \"wrong\" }", "false_alarm"},
      {"broken feedback", "", 5, "{\"verdict\":\"wrong\"", "acked"},
      {"feedback naming a person", "", 0, "{\"person_id\":\"per_1\"}", ""},
      {"verdict not text", "", 0, "{\"verdict\":1}", ""},
      {"feedback not an object", "ok", 0, "[\"wrong\"]", "ok"},
  };
  for (const auto& c : cases) {
    LockTrace t;
    t.verdict = c.verdict;
    t.acked_ms = c.acked_ms;
    t.feedback = c.feedback;
    EXPECT_EQ(t.Label(), c.want) << c.name;
  }
  LockTrace t;
  t.event_id = "evt_1";
  EXPECT_EQ(t.Key(), "evt_1");
  t.incident_id = "inc_1";
  EXPECT_EQ(t.Key(), "inc_1");
}

TEST_F(LockTracesTest, PutTakesTheEventsIncidentAndKeepsFirstFacts) {
  Incident("inc_1");
  Ev("evt_1", "inc_1");
  LockTrace t = Tr("evt_1", 100);
  t.auto_tune = "{\"step\":1}";
  PutLockTrace(*store_, t);
  LockTrace got = GetLockTrace(*store_, "evt_1");
  EXPECT_EQ(got.incident_id, "inc_1");
  EXPECT_EQ(got.auto_tune, "{\"step\":1}");

  LockTrace again = Tr("evt_1", 999, "lock_2");
  again.kind = "lock_removed";
  again.sensitivity = "high";
  again.params = "v2";
  again.onset_ms = 90;
  again.clip_from_ms = 80;
  again.clip_to_ms = 120;
  again.trace = "[{\"f\":1}]";
  again.incident_id = "";
  Exec("UPDATE events SET incident_id = NULL");
  PutLockTrace(*store_, again);
  got = GetLockTrace(*store_, "evt_1");
  EXPECT_EQ(got.kind, "lock_moved");
  EXPECT_EQ(got.at_ms, 100);
  EXPECT_EQ(got.lock_id, "lock_1");
  EXPECT_EQ(got.sensitivity, "normal");
  EXPECT_EQ(got.params, "v1");
  EXPECT_EQ(got.auto_tune, "{\"step\":1}");
  EXPECT_EQ(got.created_ms, 100);
  EXPECT_EQ(got.trace, "[{\"f\":1}]");
  EXPECT_EQ(got.onset_ms, 90);
  EXPECT_EQ(got.clip_from_ms, 80);
  EXPECT_EQ(got.clip_to_ms, 120);
  EXPECT_EQ(got.incident_id, "");  // the new write resolved none

  EXPECT_TRUE(ThrowsNotFound([&] { GetLockTrace(*store_, "evt_none"); }));
  EXPECT_THROW(PutLockTrace(*store_, Tr("evt_none", 1)), Error);  // its event must exist
  Ev("evt_gone");
  PutLockTrace(*store_, Tr("evt_gone", 1));
  DeleteEvent(*store_, "evt_gone");
  EXPECT_TRUE(ThrowsNotFound([&] { GetLockTrace(*store_, "evt_gone"); }));
}

TEST_F(LockTracesTest, ListingFiltersAndLinksLateIncidents) {
  Incident("inc_fa");
  Incident("inc_ok");
  PutLockIncident(*store_, {.id = "inc_fa", .lock_id = "lock_1", .state = "acked", .opened_ms = 1,
                            .acked_ms = 7, .verdict = "false_alarm"});
  for (const char* id : {"evt_a", "evt_b", "evt_c", "evt_d", "evt_e"}) Ev(id);
  PutLockTrace(*store_, Tr("evt_b", 200));
  PutLockTrace(*store_, Tr("evt_a", 200));
  PutLockTrace(*store_, Tr("evt_c", 100));
  PutLockTrace(*store_, Tr("evt_d", 300));
  LockTrace other = Tr("evt_e", 400, "lock_2");
  other.did = "c2";
  PutLockTrace(*store_, other);

  SetEventIncident(*store_, "evt_a", "inc_fa");
  SetEventIncident(*store_, "evt_c", "inc_ok");
  EXPECT_EQ(GetLockTrace(*store_, "evt_a").incident_id, "");
  LinkTraceIncidents(*store_);
  LockTrace a = GetLockTrace(*store_, "evt_a");
  EXPECT_EQ(a.incident_id, "inc_fa");
  EXPECT_EQ(a.verdict, "false_alarm");
  EXPECT_EQ(a.acked_ms, 7);
  SetFeedback(*store_, "evt_d", "{\"verdict\":\"wrong\"}");
  SetFeedback(*store_, "evt_c", "{\"verdict\":\"right\"}");

  struct Case {
    const char* name;
    LockTraceFilter filter;
    Strings want;
  };
  std::vector<Case> cases = {
      {"all, ties by event", {}, {"evt_e", "evt_d", "evt_a", "evt_b", "evt_c"}},
      {"lock", {.lock_id = "lock_1"}, {"evt_d", "evt_a", "evt_b", "evt_c"}},
      {"camera", {.did = "c2"}, {"evt_e"}},
      {"window", {.from_ms = 200, .to_ms = 300}, {"evt_d", "evt_a", "evt_b"}},
      {"from only", {.from_ms = 300}, {"evt_e", "evt_d"}},
      {"wrong only", {.wrong_only = true}, {"evt_d", "evt_a"}},
      {"limit", {.limit = 2}, {"evt_e", "evt_d"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Events(LockTraces(*store_, c.filter)), c.want) << c.name;

  SetTraceAutoTune(*store_, {"evt_a", "evt_none", "evt_b"}, "{\"to\":\"low\"}");
  EXPECT_EQ(GetLockTrace(*store_, "evt_b").auto_tune, "{\"to\":\"low\"}");
  EXPECT_EQ(GetLockTrace(*store_, "evt_c").auto_tune, "");
}

TEST_F(LockTracesTest, ListingCapsAtFiveHundred) {
  store_->Run([](Db& db) {
    db.Run(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 510) "
        "INSERT INTO events (id, kind, did, start_ms, end_ms, updated_ms) "
        "SELECT 'evt_' || i, 'lock_moved', 'c1', i, i, i FROM n");
    db.Run(
        "INSERT INTO lock_traces (event_id, lock_id, did, kind, at_ms, created_ms) "
        "SELECT id, 'lock_1', did, kind, start_ms, 0 FROM events");
  });
  EXPECT_EQ(LockTraces(*store_, {.limit = 0}).size(), 500u);
  EXPECT_EQ(LockTraces(*store_, {.limit = 600}).size(), 510u);
}

TEST_F(LockTracesTest, PushLatenciesTakeTheFirstTellingOfTheUser) {
  Incident("inc_1");
  Incident("inc_2");
  Incident("inc_3");
  for (const char* id : {"evt_early", "evt_late", "evt_run", "evt_none", "evt_old"}) Ev(id);
  SetEventIncident(*store_, "evt_early", "inc_1");
  SetEventIncident(*store_, "evt_late", "inc_2");
  PutLockTrace(*store_, Tr("evt_early", 10'000));
  PutLockTrace(*store_, Tr("evt_late", 10'000));
  PutLockTrace(*store_, Tr("evt_run", 10'000));
  PutLockTrace(*store_, Tr("evt_none", 10'000));
  PutLockTrace(*store_, Tr("evt_old", 5));
  auto push = [&](const char* incident, int64_t sent) {
    Exec("INSERT INTO notifications (incident_id, loc_key, sent_ms) VALUES (?, 'k', ?)", incident, sent);
  };
  push("inc_1", 9'000);     // 1 s before: clamped to 0
  push("inc_1", 12'000);
  push("inc_2", 130'001);   // 120,001 ms after: too late
  AddActionRun(*store_, {.event_id = "evt_late", .kind = "notify", .ok = true, .at_ms = 10'300});
  AddActionRun(*store_, {.event_id = "evt_run", .kind = "notify", .ok = true, .at_ms = 10'500});
  AddActionRun(*store_, {.event_id = "evt_run", .kind = "notify", .ok = true, .at_ms = 10'400});
  AddActionRun(*store_, {.event_id = "evt_none", .kind = "notify", .ok = false, .at_ms = 10'100});
  AddActionRun(*store_, {.event_id = "evt_none", .kind = "post", .ok = true, .at_ms = 10'100});
  auto latencies = PushLatencies(*store_, 100);
  std::sort(latencies.begin(), latencies.end());
  EXPECT_EQ(latencies, (std::vector<int64_t>{0, 300, 400}));

  Exec("UPDATE incidents SET state = 'acked', opened_ms = 100 WHERE id = 'inc_2'");
  auto states = LockIncidentStates(*store_, 100);
  EXPECT_EQ(states, (std::map<std::string, int64_t>{{"acked", 1}}));
  EXPECT_EQ(LockIncidentStates(*store_, 0), (std::map<std::string, int64_t>{{"acked", 1}, {"open", 2}}));
}

TEST_F(LockTracesTest, TuningRowsAreReplacedWhole) {
  PutLockTuning(*store_, {"lock_2", "high", "normal", 1, false, 10, "[1]"});
  PutLockTuning(*store_, {"lock_1", "high", "normal", 1, false, 10, "[1]"});
  PutLockTuning(*store_, {"lock_1", "high", "low", 2, true, 20, "[1,2]"});
  LockTuning t = GetLockTuning(*store_, "lock_1");
  EXPECT_EQ(t.base, "high");
  EXPECT_EQ(t.sensitivity, "low");
  EXPECT_EQ(t.steps, 2);
  EXPECT_TRUE(t.floor);
  EXPECT_EQ(t.tuned_ms, 20);
  EXPECT_EQ(t.history, "[1,2]");
  auto all = LockTunings(*store_);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].lock_id, "lock_1");
  EXPECT_TRUE(ThrowsNotFound([&] { GetLockTuning(*store_, "lock_9"); }));

  // Without the table readers see nothing and writes fail.
  Exec("DROP TABLE lock_tuning");
  EXPECT_TRUE(ThrowsNotFound([&] { GetLockTuning(*store_, "lock_1"); }));
  EXPECT_TRUE(LockTunings(*store_).empty());
  EXPECT_THROW(PutLockTuning(*store_, {.lock_id = "lock_1"}), Error);
}

TEST_F(LockTracesTest, NoTraceTableReadsAsNoTraces) {
  Exec("DROP TABLE lock_traces");
  EXPECT_TRUE(LockTraces(*store_, {}).empty());
  EXPECT_TRUE(PushLatencies(*store_, 0).empty());
  EXPECT_TRUE(ThrowsNotFound([&] { GetLockTrace(*store_, "evt_1"); }));
  EXPECT_TRUE(ThrowsNotFound([&] { PutLockTrace(*store_, Tr("evt_1", 1)); }));
  EXPECT_THROW(LinkTraceIncidents(*store_), Error);
  EXPECT_THROW(SetTraceAutoTune(*store_, {"evt_1"}, "x"), Error);
}

}  // namespace
}  // namespace tavrel::store

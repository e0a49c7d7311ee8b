#include "worker/locks/lock_traces.h"

#include <gtest/gtest.h>

#include "locks/definition.h"
#include "store/events.h"
#include "store/lock_traces.h"
#include "store/locks.h"
#include "store/recording.h"
#include "store/review.h"
#include "testkit/eventually.h"
#include "testkit/log_capture.h"
#include "vision/lock/lock_testing.h"
#include "worker/hub/periodic.h"
#include "worker/hub/routes.h"
#include "worker/hub/service_testing.h"
#include "worker/locks/lock_tuning.h"

namespace tavrel::worker {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using testkit::Eventually;

constexpr int64_t kT0 = 1'780'000'000'000;
constexpr char kLockA[] = "lock_00000000000000a1";
constexpr char kLockB[] = "lock_00000000000000b2";
constexpr char kBox[] = R"({"box":{"x":0.1,"y":0.1,"w":0.2,"h":0.2}})";

lock::Decision Seen(const std::string& lock_id, int64_t at_ms, float similarity = 0.9f) {
  lock::Decision d;
  d.lock_id = lock_id;
  d.at_ms = at_ms;
  d.similarity = similarity;
  d.same_threshold = 0.75f;
  d.disp_threshold = 0.15f;
  d.refs = 1;
  d.iou = 0.9f;
  return d;
}

analysis::LockUpdate EventUpdate(const std::string& lock_id, const std::string& event_id, int64_t at_ms,
                                 const std::string& kind = "lock_moved") {
  analysis::LockUpdate u;
  u.did = "101";
  u.lock_id = lock_id;
  u.event = kind;
  u.event_id = event_id;
  u.at_ms = at_ms;
  return u;
}

class LockTracesTest : public ServiceKit {
 protected:
  LockTracesTest() {
    clock_.Set(kT0);
    PutMiCamera("101", "10.0.0.1", true);
    traces_ = std::make_unique<LockTraces>(LockTracesOptions{
        .store = &Store(),
        .clock = &clock_,
        .tasks = &tasks_,
        .after = {},
        .rereference =
            [this](const store::StoredLock& l) {
              std::lock_guard lk(mu_);
              if (fail_rereference_) throw Error("no picture");
              rerefs_.push_back(l.id);
            },
        .push_locks =
            [this](const std::string& did) {
              std::lock_guard lk(mu_);
              pushes_.push_back(did);
            },
        .lock_states = [](const std::string&) { return json::Parse(R"([{"id":"x","state":"in_place"}])"); }});
    RouteBindings b;
    traces_->BindRoutes(b);
    mux_ = GatedMux(b);
  }
  ~LockTracesTest() override { traces_->Close(); }

  void PutLock(const std::string& id, const std::string& sensitivity = "medium", const std::string& kind = "object") {
    locks::LockDef def = locks::Defaults();
    def.name = "bike " + id.substr(id.size() - 2);
    def.kind = kind;
    def.shape = json::Parse(kBox);
    def.sensitivity = sensitivity;
    store::PutLocks(Store(), {{id, "101", locks::MarshalPlain(def), true, "in_place", kT0, kT0}});
  }
  void PutEventRow(const std::string& id, int64_t at_ms, const std::string& incident = "") {
    store::Event e;
    e.id = id;
    e.kind = "lock_moved";
    e.did = "101";
    e.start_ms = at_ms;
    store::PutEvent(Store(), e);
    if (!incident.empty()) store::SetEventIncident(Store(), id, incident);
  }
  void PutIncident(const std::string& id, const std::string& lock_id, const std::string& verdict) {
    store::LockIncident i;
    i.id = id;
    i.lock_id = lock_id;
    i.did = "101";
    i.kind = "lock_moved";
    i.severity = 3;
    i.state = verdict.empty() ? "open" : "closed";
    i.opened_ms = kT0;
    i.verdict = verdict;
    store::PutLockIncident(Store(), i);
  }
  // A stored trace of the lock's event, with its event row and incident.
  void PutTrace(const std::string& lock_id, const std::string& event_id, int64_t at_ms,
                const std::string& incident = "", const std::string& verdict = "false_alarm") {
    if (!incident.empty()) PutIncident(incident, lock_id, verdict);
    PutEventRow(event_id, at_ms, incident);
    store::LockTrace t;
    t.event_id = event_id;
    t.lock_id = lock_id;
    t.did = "101";
    t.kind = "lock_moved";
    t.at_ms = at_ms;
    t.sensitivity = "medium";
    t.params = locks::kTraceParamsVersion;
    t.trace = "{}";
    t.created_ms = at_ms;
    store::PutLockTrace(Store(), t);
    if (incident.empty() && verdict == "false_alarm") store::SetFeedback(Store(), event_id, R"({"verdict":"wrong"})");
  }
  // Queues the event's trace and lets its 5 s pass.
  void Traced(const analysis::LockUpdate& u) {
    traces_->TraceLock(u);
    clock_.WaitForSleepers(1);
    clock_.Advance(5s);
    ASSERT_TRUE(Eventually([&] { return traces_->Pending() == 0; }));
  }
  // Trace reads fail while updates still pass: the table behind a view
  // whose every row is an error.
  void BreakTraceReads() {
    Store().Run([](store::Db& db) {
      db.Run("ALTER TABLE lock_traces RENAME TO real_traces");
      db.Run(
          "CREATE TEMP VIEW lock_traces AS SELECT event_id, lock_id, incident_id, did, kind, at_ms, onset_ms, "
          "sensitivity, params, clip_from_ms, clip_to_ms, json_extract('x', '$') AS trace, auto_tune, created_ms "
          "FROM real_traces");
      db.Run("CREATE TEMP TRIGGER keep_traces INSTEAD OF UPDATE ON lock_traces BEGIN SELECT 1; END");
    });
  }
  json::Json Document(const std::string& event_id) { return json::Parse(store::GetLockTrace(Store(), event_id).trace); }
  Strings Rerefs() {
    std::lock_guard lk(mu_);
    return rerefs_;
  }
  Strings Pushes() {
    std::lock_guard lk(mu_);
    return pushes_;
  }

  std::mutex mu_;
  Strings rerefs_, pushes_;
  bool fail_rereference_ = false;
  std::unique_ptr<LockTraces> traces_;
};

TEST_F(LockTracesTest, ATraceHoldsTheDecisionsStatesAndPeopleAroundItsEvent) {
  PutLock(kLockA);
  PutLock(kLockB);
  const int64_t event = kT0 + 40'000;
  PutIncident("inc_00000000000000c1", kLockA, "");
  PutEventRow("evt_00000000000000e1", event, "inc_00000000000000c1");
  // 35 s of decisions 50 ms apart up to the event: the history keeps 600
  // of them (30 s would be 601); the last 1.5 s see the object gone.
  for (int64_t at = event - 35'000; at <= event; at += 50) {
    traces_->Decision(Seen(kLockA, at, at >= event - 1500 ? 0.1f : 0.9f));
  }
  traces_->Decision(Seen(kLockB, event));
  EXPECT_EQ(traces_->HeldDecisions(kLockA), 600u);
  analysis::LockUpdate state;
  state.lock_id = kLockA;
  state.state = "moved";
  state.at_ms = event - 1000;
  traces_->TraceLock(state);
  analysis::LockUpdate people;
  people.at_ms = event - 500;
  people.people = {lock::PersonNear{.lock_id = kLockA, .track_id = 7, .state = "near", .distance = 1.5, .speed = 0.2},
                   lock::PersonNear{.lock_id = kLockB, .track_id = 8, .state = "around"}};
  traces_->TraceLock(people);
  analysis::LockUpdate ev = EventUpdate(kLockA, "evt_00000000000000e1", event);
  ev.track_id = 7;
  traces_->TraceLock(ev);
  // Decisions of the seconds after the event still make it in.
  clock_.WaitForSleepers(1);
  for (int64_t s = 1; s <= 4; ++s) traces_->Decision(Seen(kLockA, event + s * 1000, 0.1f));
  EXPECT_EQ(traces_->Pending(), 1u);
  clock_.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return traces_->Pending() == 0; }));

  const store::LockTrace row = store::GetLockTrace(Store(), "evt_00000000000000e1");
  EXPECT_EQ(row.lock_id, kLockA);
  EXPECT_EQ(row.did, "101");
  EXPECT_EQ(row.incident_id, "inc_00000000000000c1");
  EXPECT_EQ(row.onset_ms, event - 1500);
  EXPECT_EQ(row.sensitivity, "medium");
  EXPECT_EQ(row.params, "lock-2026-12-06-object");
  EXPECT_EQ(row.clip_from_ms, event - 5000);
  EXPECT_EQ(row.clip_to_ms, event + 5000);
  EXPECT_EQ(row.created_ms, kT0 + 5000);
  const json::Json doc = json::Parse(row.trace);
  EXPECT_EQ(doc["event"], "lock_moved");
  EXPECT_EQ(doc["lock"]["sensitivity"], "medium");
  EXPECT_EQ(doc["params"]["auto_tune_steps"], 0);
  EXPECT_EQ(doc["conclusion"]["at_ms"], event);
  // 405 decisions in the window: every 4th, the event's among them, and the
  // last, 4 s after it.
  ASSERT_EQ(doc["decisions"].size(), 102u);
  EXPECT_EQ(doc["decisions"][0]["at_ms"], event - 20'000);
  EXPECT_EQ(doc["decisions"][101]["at_ms"], event + 4000);
  EXPECT_EQ(doc["states"], json::Parse(R"([{"state":"moved","at_ms":)" + std::to_string(event - 1000) + "}]"));
  ASSERT_EQ(doc["people"].size(), 1u);
  EXPECT_EQ(doc["people"][0]["track_id"], 7);
  EXPECT_EQ(doc["people"][0]["distance_m"], 1.5);
  EXPECT_EQ(doc["track_id"], 7);
}

TEST_F(LockTracesTest, ALockDeletedWithinTheDelayLeavesNoTraceAndNoLog) {
  testkit::LogCapture logs;
  PutLock(kLockA);
  PutEventRow("evt_00000000000000e1", kT0);
  traces_->TraceLock(EventUpdate(kLockA, "evt_00000000000000e1", kT0));
  clock_.WaitForSleepers(1);
  store::DeleteLock(Store(), kLockA, kT0 + 1000);
  clock_.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return traces_->Pending() == 0; }));
  EXPECT_TRUE(store::LockTraces(Store(), {}).empty());
  // An event of a lock never known, and one without an event row, fail
  // apart: only the second is a store failure worth a line.
  Traced(EventUpdate("lock_00000000000000ff", "evt_00000000000000e2", kT0));
  EXPECT_TRUE(logs.With({"lock trace not stored"}).empty());
  PutLock(kLockB);
  Traced(EventUpdate(kLockB, "evt_00000000000000e3", kT0));
  EXPECT_EQ(logs.With({"lock trace not stored", "event_id=evt_00000000000000e3"}).size(), 1u);
}

TEST_F(LockTracesTest, AnEventWithoutDecisionsHasNoConclusion) {
  PutLock(kLockA, "high", "zone");
  PutEventRow("evt_00000000000000e1", kT0);
  Traced(EventUpdate(kLockA, "evt_00000000000000e1", kT0, "lock_entered"));
  const json::Json doc = Document("evt_00000000000000e1");
  EXPECT_FALSE(doc.contains("conclusion"));
  EXPECT_FALSE(doc["params"].contains("similarity_threshold"));
  EXPECT_EQ(doc["decisions"], json::Json::array());
  EXPECT_EQ(doc["states"], json::Json::array());
  EXPECT_EQ(store::GetLockTrace(Store(), "evt_00000000000000e1").onset_ms, 0);
}

TEST_F(LockTracesTest, TheHistoryMapsEmptyBeforeTheyPassTheirBounds) {
  PutLock(kLockA);
  PutEventRow("evt_00000000000000e1", kT0);
  // An empty people report from a camera is no state update either.
  analysis::LockUpdate none;
  none.state = "moved";
  none.at_ms = kT0 - 10;
  traces_->TraceLock(none);
  // People of 257 locks, kLockA's among them: the next report empties the map.
  analysis::LockUpdate many;
  many.at_ms = kT0 - 100;
  many.people.push_back({.lock_id = kLockA, .track_id = 1, .state = "near"});
  for (int i = 0; i < 256; ++i) many.people.push_back({.lock_id = "lock_x" + std::to_string(i), .track_id = 2});
  traces_->TraceLock(many);
  analysis::LockUpdate next;
  next.at_ms = kT0 - 50;
  next.people = {{.lock_id = kLockB, .track_id = 3, .state = "near"}};
  traces_->TraceLock(next);
  // Decisions of 257 locks: the next decision empties that map too.
  for (int i = 0; i < 257; ++i) traces_->Decision(Seen(i == 0 ? kLockA : "lock_y" + std::to_string(i), kT0));
  EXPECT_EQ(traces_->HeldDecisions(kLockA), 1u);
  traces_->Decision(Seen(kLockB, kT0));
  EXPECT_EQ(traces_->HeldDecisions(kLockA), 0u);
  EXPECT_EQ(traces_->HeldDecisions(kLockB), 1u);
  Traced(EventUpdate(kLockA, "evt_00000000000000e1", kT0));
  const json::Json doc = Document("evt_00000000000000e1");
  EXPECT_EQ(doc["people"], json::Json::array());
  EXPECT_EQ(doc["states"], json::Json::array());
  EXPECT_EQ(doc["decisions"], json::Json::array());
}

TEST_F(LockTracesTest, AStormOfEventsHoldsABoundedQueueAndOneWriter) {
  testkit::LogCapture logs;
  const size_t threads = tasks_.Held();
  for (int i = 0; i < 1100; ++i) traces_->TraceLock(EventUpdate(kLockA, "evt_" + std::to_string(i), kT0));
  EXPECT_EQ(traces_->Pending(), kPendingTraces);
  EXPECT_LE(tasks_.Held(), threads + 1);
  clock_.WaitForSleepers(1);
  clock_.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return traces_->Pending() == 0; }));
  ASSERT_TRUE(Eventually([&] { return !logs.With({"lock traces dropped"}).empty(); }));
  EXPECT_EQ(logs.With({"lock traces dropped", "count=76"}).size(), 1u);
}

TEST_F(LockTracesTest, TheListQueryIsCheckedBeforeTheStore) {
  PutLock(kLockA);
  PutTrace(kLockA, "evt_00000000000000e1", 1'700'000'000'999, "", "");
  PutTrace(kLockA, "evt_00000000000000e2", 1'700'000'001'000, "inc_00000000000000c1");
  const std::string help = "lock_id, did, from, to (Unix seconds), label=false_alarm, limit 1\u20131000";
  struct Case {
    std::string query;
    int status;
    std::string message;  // 422
    Strings events;       // 200
  };
  const std::vector<Case> cases = {
      {"", 200, "", {"evt_00000000000000e2", "evt_00000000000000e1"}},
      {"to=1700000000", 200, "", {"evt_00000000000000e1"}},
      {"from=1700000001", 200, "", {"evt_00000000000000e2"}},
      {"from=-5&to=0", 200, "", {"evt_00000000000000e2", "evt_00000000000000e1"}},
      {"limit=1", 200, "", {"evt_00000000000000e2"}},
      {"lock_id=" + std::string(kLockA) + "&did=101&label=false_alarm", 200, "", {"evt_00000000000000e2"}},
      {"lock_id=" + std::string(kLockB), 200, "", {}},
      {"did=rtsp:other", 200, "", {}},
      {"limit=0", 422, help, {}},
      {"limit=1001", 422, help, {}},
      {"label=ok", 422, help, {}},
      {"from=yesterday", 422, help, {}},
      {"to=1.5", 422, help, {}},
      {"from=99999999999999999999999", 422, help, {}},
      {"lock_id=lock_1' OR 1=1", 422, help, {}},
      {"lock_id=LOCK_00000000000000A1", 422, help, {}},
      {"did=..%2F..", 422, help, {}},
      {"cursor=x", 422, help, {}},
      {"limit=%zz", 422, help, {}},
      {"limit=5&limit=5", 422, "limit is repeated", {}},
      {"did=101&did=101", 422, "did is repeated", {}},
  };
  for (const auto& c : cases) {
    ApiReply r = Call("GET", "/v1/locks/traces?" + c.query);
    ASSERT_EQ(r.status, c.status) << c.query << " " << r.text;
    if (c.status == 422) {
      EXPECT_EQ(r.body["error"]["code"], "invalid_request") << c.query;
      EXPECT_EQ(r.body["error"]["message"], c.message) << c.query;
      continue;
    }
    Strings got;
    for (const auto& item : r.body["items"]) {
      got.push_back(item["event_id"]);
      EXPECT_FALSE(item.contains("trace")) << c.query;
    }
    EXPECT_EQ(got, c.events) << c.query;
  }
}

TEST_F(LockTracesTest, OneTraceWithItsDocumentAndClip) {
  PutLock(kLockA);
  PutTrace(kLockA, "evt_00000000000000e1", kT0, "inc_00000000000000c1", "ok");
  ApiReply r = Call("GET", "/v1/locks/traces/evt_00000000000000e1");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["label"], "ok");
  EXPECT_EQ(r.body["incident_id"], "inc_00000000000000c1");
  EXPECT_EQ(r.body["trace"], json::Json::object());
  EXPECT_FALSE(r.body.contains("auto_tune"));
  EXPECT_EQ(r.body["clip"], json::Parse(R"({"url":null,"from_ms":0,"to_ms":0})"));

  // A ready part overlapping the window gives the clip.
  Store().Run([](store::Db& db) {
    db.Run("UPDATE lock_traces SET clip_from_ms = ?, clip_to_ms = ?, trace = 'not json', auto_tune = '{\"at_ms\":1}'",
           kT0 - 5000, kT0 + 5000);
  });
  store::EventClip part;
  part.event_id = "evt_00000000000000e1";
  part.part = 2;
  part.did = "101";
  part.start_ms = kT0 - 2000;
  part.end_ms = kT0 + 8000;
  part.bytes = 10;
  part.path = "clips/x";
  store::PutEventClip(Store(), part);
  r = Call("GET", "/v1/locks/traces/evt_00000000000000e1");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["clip"],
            json::Parse(R"({"url":"/v1/events/evt_00000000000000e1/clip","from_ms":)" + std::to_string(kT0 - 2000) +
                        R"(,"to_ms":)" + std::to_string(kT0 + 8000) + R"(,"offset_ms":0,"part":2})"));
  // A stored document that does not decode shows as null.
  EXPECT_EQ(r.body["trace"], nullptr);
  EXPECT_EQ(r.body["auto_tune"], json::Parse(R"({"at_ms":1})"));

  r = Call("GET", "/v1/locks/traces/evt_00000000000000ff");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["error"]["message"], "no such trace");
  Store().Run([](store::Db& db) { db.Run("DROP TABLE lock_traces"); });
  EXPECT_EQ(Call("GET", "/v1/locks/traces/evt_00000000000000e1").status, 404);
  r = Call("GET", "/v1/locks/traces");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["items"], json::Json::array());
}

TEST_F(LockTracesTest, TwoFalseAlarmIncidentsTuneALockOnce) {
  testkit::LogCapture logs;
  PutLock(kLockA, "high");
  // One incident with three traces: not yet.
  PutTrace(kLockA, "evt_00000000000000e1", kT0 - 3000, "inc_00000000000000c1");
  PutTrace(kLockA, "evt_00000000000000e2", kT0 - 2000);
  store::SetEventIncident(Store(), "evt_00000000000000e2", "inc_00000000000000c1");
  PutTrace(kLockA, "evt_00000000000000e3", kT0 - 1000);
  store::SetEventIncident(Store(), "evt_00000000000000e3", "inc_00000000000000c1");
  Store().Run([](store::Db& db) { db.Run("UPDATE lock_traces SET incident_id = NULL"); });
  traces_->TuneCheck();
  EXPECT_THROW(store::GetLockTuning(Store(), kLockA), Error);
  EXPECT_TRUE(Rerefs().empty());
  // The check linked the traces to their event's incident.
  EXPECT_EQ(store::GetLockTrace(Store(), "evt_00000000000000e3").incident_id, "inc_00000000000000c1");

  PutTrace(kLockA, "evt_00000000000000e4", kT0 - 500, "inc_00000000000000c2");
  traces_->TuneCheck();
  const store::LockTuning t = store::GetLockTuning(Store(), kLockA);
  EXPECT_EQ(t.base, "high");
  EXPECT_EQ(t.sensitivity, "medium");
  EXPECT_EQ(t.steps, 1);
  EXPECT_EQ(t.tuned_ms, kT0);
  const json::Json entry = json::Parse(store::GetLockTrace(Store(), "evt_00000000000000e4").auto_tune);
  EXPECT_EQ(entry["false_alarm_events"], json::Json::array({"evt_00000000000000e4", "evt_00000000000000e3",
                                                            "evt_00000000000000e2", "evt_00000000000000e1"}));
  EXPECT_EQ(Rerefs(), Strings{kLockA});
  EXPECT_EQ(Pushes(), Strings{"101"});
  EXPECT_EQ(logs.With({"lock auto-tuned after false alarms", "from=high", "to=medium", "false_alarms=4"}).size(), 1u);
  EXPECT_EQ(TunedSensitivity(Store(), kLockA, "high"), "medium");
  EXPECT_EQ(AutoTunedJson(Store(), kLockA, "high")["steps"], 1);
  EXPECT_EQ(AutoTunedJson(Store(), kLockA, "medium"), nullptr);

  // The same traces do not tune it again; two new incidents do.
  clock_.Advance(30s);
  traces_->TuneCheck();
  EXPECT_EQ(Rerefs().size(), 1u);
  PutTrace(kLockA, "evt_00000000000000e5", kT0 + 10'000, "inc_00000000000000c3");
  PutTrace(kLockA, "evt_00000000000000e6", kT0 + 20'000, "inc_00000000000000c4");
  traces_->TuneCheck();
  EXPECT_EQ(store::GetLockTuning(Store(), kLockA).sensitivity, "low");
  EXPECT_EQ(json::Parse(store::GetLockTuning(Store(), kLockA).history).size(), 2u);
  EXPECT_EQ(Rerefs().size(), 2u);
}

TEST_F(LockTracesTest, TuningFailuresAreLoggedAndStopWhereTheyMust) {
  testkit::LogCapture logs;
  PutLock(kLockA, "low");
  // A lock configured low is held there, steps 0, and still re-referenced.
  traces_->AutoTune(kLockA, {"evt_1"}, kT0);
  EXPECT_EQ(store::GetLockTuning(Store(), kLockA).steps, 0);
  EXPECT_TRUE(store::GetLockTuning(Store(), kLockA).floor);
  EXPECT_EQ(AutoTunedJson(Store(), kLockA, "low"), nullptr);
  EXPECT_EQ(Rerefs().size(), 1u);
  // The traces to mark are gone: the tuning stands.
  EXPECT_TRUE(logs.With({"lock tuning not traced"}).empty());
  fail_rereference_ = true;
  traces_->AutoTune(kLockA, {"evt_1"}, kT0 + 1);
  EXPECT_EQ(logs.With({"lock reference not renewed"}).size(), 1u);
  EXPECT_EQ(store::GetLockTuning(Store(), kLockA).tuned_ms, kT0 + 1);
  fail_rereference_ = false;

  // A deleted lock is left alone.
  PutLock(kLockB, "high");
  store::DeleteLock(Store(), kLockB, kT0);
  traces_->AutoTune(kLockB, {"evt_2"}, kT0);
  EXPECT_THROW(store::GetLockTuning(Store(), kLockB), Error);

  // A record that cannot be stored: no re-reference, no hand-off.
  const std::string c = "lock_00000000000000c3";
  PutLock(c, "high");
  Store().Run([](store::Db& db) {
    db.Run("CREATE TEMP TRIGGER refuse_tuning BEFORE INSERT ON lock_tuning BEGIN SELECT RAISE(ABORT, 'no'); END");
  });
  const size_t pushes = Pushes().size(), rerefs = Rerefs().size();
  traces_->AutoTune(c, {"evt_2"}, kT0);
  EXPECT_EQ(Rerefs().size(), rerefs);
  EXPECT_EQ(logs.With({"lock tuning not stored", "lock_id=" + c}).size(), 1u);
  EXPECT_EQ(Pushes().size(), pushes);

  // Traces that cannot be read: a warning, nothing tuned.
  PutTrace(kLockB, "evt_00000000000000e1", kT0 - 1000, "inc_00000000000000c1");
  BreakTraceReads();
  traces_->TuneCheck();
  EXPECT_EQ(logs.With({"lock traces not read"}).size(), 1u);
}

TEST_F(LockTracesTest, MetricsWithoutTracesAndTheDaysQuery) {
  ApiReply r = Call("GET", "/v1/locks/metrics");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["days"], 7);
  EXPECT_EQ(r.body["decisions"], json::Parse(R"({"total":0,"by_kind":{}})"));
  EXPECT_EQ(r.body["false_alarms"]["overall"], 0);
  EXPECT_EQ(r.body["push_latency"], json::Parse(R"({"count":0,"p50_ms":null,"p95_ms":null})"));
  EXPECT_EQ(r.body["incidents_by_state"], json::Json::object());
  for (const char* bad : {"days=0", "days=91", "days=7&days=7", "day=7", "days=x", "days=", "days=7&x=1", "days=%"}) {
    r = Call("GET", std::string("/v1/locks/metrics?") + bad);
    EXPECT_EQ(r.status, 422) << bad;
    EXPECT_EQ(r.body["error"]["message"], "only days, 1 to 90") << bad;
  }
  PutLock(kLockA);
  PutTrace(kLockA, "evt_00000000000000e1", kT0 - 1000, "inc_00000000000000c1");
  r = Call("GET", "/v1/locks/metrics?days=90");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["days"], 90);
  EXPECT_EQ(r.body["locks_by_state"], json::Parse(R"({"in_place":1})"));
  EXPECT_EQ(r.body["false_alarms"]["by_lock"][0]["name"], "bike a1");
  EXPECT_EQ(r.body["false_alarms"]["by_camera"][0]["name"], "Cam 101");
  EXPECT_EQ(r.body["labels"]["false_alarm"], 1);
  // No trace table is no traces; traces that cannot be read are a 500.
  Store().Run([](store::Db& db) { db.Run("ALTER TABLE lock_traces RENAME TO kept_traces"); });
  r = Call("GET", "/v1/locks/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["decisions"]["total"], 0);
  Store().Run([](store::Db& db) { db.Run("ALTER TABLE kept_traces RENAME TO lock_traces"); });
  BreakTraceReads();
  EXPECT_EQ(Call("GET", "/v1/locks/metrics").status, 500);
  EXPECT_EQ(Call("GET", "/v1/locks/traces").status, 500);
}

TEST_F(LockTracesTest, TheMetricsAreLoggedHourlyOnTheWorkersClock) {
  testkit::LogCapture logs;
  PutLock(kLockA);
  PutTrace(kLockA, "evt_00000000000000e1", kT0 - 1000, "inc_00000000000000c1");
  Periodic periodic(clock_, tasks_);
  traces_->Start(periodic);
  clock_.WaitForSleepers(1);
  clock_.Advance(1h);
  ASSERT_TRUE(Eventually([&] { return logs.With({"lock metrics"}).size() == 1; }));
  const auto line = logs.With({"lock metrics"})[0];
  for (const char* part : {"window=24h", "decisions=1", "false_alarms=1", "false_alarm_rate=1", "pushes=0"}) {
    EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
  }
  EXPECT_EQ(line.find("push_p50_ms"), std::string::npos);
  // The rounds have ended and are due again an hour on.
  ASSERT_TRUE(Eventually([&] { return tasks_.Running() == 0; }));
  clock_.WaitForSleepers(1);
  clock_.Advance(1h);
  ASSERT_TRUE(Eventually([&] { return logs.With({"lock metrics"}).size() == 2; }));
  periodic.Stop();
}

TEST_F(LockTracesTest, OnlyTheOwnerReachesTheRoutes) {
  PutLock(kLockA);
  PutTrace(kLockA, "evt_00000000000000e1", kT0);
  const Strings routes = {"/v1/locks/traces", "/v1/locks/traces/evt_00000000000000e1", "/v1/locks/metrics"};
  struct Case {
    const char* who;
    Role role;
    Strings perms;
    int status;
  };
  const std::vector<Case> cases = {
      {"owner", Role::kOwner, {}, 200},
      {"viewer without words", Role::kViewer, {}, 403},
      {"viewer with every word",
       Role::kViewer,
       {"alerts", "live", "names", "notify", "people", "playback", "rules", "settings"},
       403},
      {"guest", Role::kGuest, {}, 403},
      {"admin socket", Role::kAdmin, {}, 403},
  };
  for (const auto& c : cases) {
    role_ = c.role;
    viewer_cameras_ = {"101"};
    viewer_perms_ = c.perms;
    for (const auto& route : routes) EXPECT_EQ(Call("GET", route).status, c.status) << c.who << " " << route;
  }
}

TEST_F(LockTracesTest, CloseRemovesTheHookWritesWhatWaitsAndTunesNothing) {
  PutLock(kLockA, "high");
  PutTrace(kLockA, "evt_00000000000000e1", kT0 - 2000, "inc_00000000000000c1");
  PutTrace(kLockA, "evt_00000000000000e2", kT0 - 1000, "inc_00000000000000c2");
  PutEventRow("evt_00000000000000e3", kT0);
  Periodic periodic(clock_, tasks_);
  traces_->Start(periodic);
  // The monitor's records reach the history through the registered hook.
  lock::testing::Rig rig;
  rig.scene.objects = {{{0.4f, 0.4f, 0.5f, 0.6f}, {200, 30, 30}}};
  rig.Repaint();
  rig.Set({lock::testing::ObjectLock(kLockA, {0.4f, 0.4f, 0.5f, 0.6f})}, rig.DayReference());
  rig.Frame(100);
  const size_t held = traces_->HeldDecisions(kLockA);
  EXPECT_GT(held, 0u);
  traces_->TraceLock(EventUpdate(kLockA, "evt_00000000000000e3", kT0));
  EXPECT_EQ(traces_->Pending(), 1u);
  periodic.Stop();
  traces_->Close();
  // Written at once, the store still open; nothing waits.
  EXPECT_EQ(traces_->Pending(), 0u);
  EXPECT_EQ(store::GetLockTrace(Store(), "evt_00000000000000e3").lock_id, kLockA);
  rig.Frame(100);
  EXPECT_EQ(traces_->HeldDecisions(kLockA), held);
  // A tuning due after the close does nothing.
  traces_->TuneCheck();
  EXPECT_THROW(store::GetLockTuning(Store(), kLockA), Error);
  EXPECT_TRUE(Rerefs().empty());
  traces_->TraceLock(EventUpdate(kLockA, "evt_00000000000000e4", kT0));
  EXPECT_EQ(traces_->Pending(), 0u);
}

}  // namespace
}  // namespace tavrel::worker

#include "worker/locks/lock_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "actions/executor.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "live/state_hub.h"
#include "live/state_testing.h"
#include "rules/secrets.h"
#include "store/events.h"
#include "store/locks.h"
#include "testkit/log_capture.h"
#include "vision/img/jpeg_encode.h"
#include "worker/hub/routes.h"
#include "worker/hub/service_testing.h"
#include "worker/locks/lock_incidents.h"

namespace tavrel::worker {
namespace {

using Strings = std::vector<std::string>;

constexpr char kBox[] = R"({"box":{"x":0.1,"y":0.1,"w":0.2,"h":0.2}})";

std::string ObjectLock(const std::string& name, const std::string& extra = "") {
  return R"({"name":")" + name + R"(","kind":"object","shape":)" + kBox + extra + "}";
}

// The analysis as the locks see it: what was handed over, kept.
class FakeAnalysis : public LockAnalysis {
 public:
  void SetLocks(const std::string& did, std::vector<lock::Lock> locks, lock::References refs) override {
    std::lock_guard lk(mu);
    sets.push_back({did, std::move(locks)});
    last_refs = std::move(refs);
  }
  void Rereference(const std::string& did, const std::string& lock_id) override {
    std::lock_guard lk(mu);
    rerefs.push_back(did + " " + lock_id);
  }
  std::vector<lock::Status> LockStatuses(const std::string&) override {
    std::lock_guard lk(mu);
    return statuses;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::vector<lock::Lock>>> sets;
  lock::References last_refs;
  Strings rerefs;
  std::vector<lock::Status> statuses;
};

class LockServiceTest : public ServiceKit {
 protected:
  LockServiceTest() {
    clock_.Set(1'780'000'000'000);
    PutMiCamera("101", "10.0.0.1", true);
    PutMiCamera("rtsp:door", "10.0.0.2", true);
    secrets_ = std::make_unique<rules::Secrets>(Store().ProvidersKey());
    actions::Hooks h;
    h.clock = &clock_;
    executor_ = std::make_unique<actions::Executor>(std::move(h));
    LockServiceOptions o;
    o.store = &Store();
    o.clock = &clock_;
    o.data_dir = dir_ / "data";
    o.time_zone = "Europe/Berlin";
    o.tasks = nullptr;  // alerts published inline, so tests read them at once
    o.analysis = [this]() -> std::shared_ptr<LockAnalysis> { return analysis_on_ ? analysis_ : nullptr; };
    o.hub = [this] { return &hub_; };
    o.executor = [this]() -> actions::Executor& { return *executor_; };
    o.secrets = [this]() -> const rules::Secrets& { return *secrets_; };
    o.reload_rules = [this] { ++reloads_; };
    svc_ = std::make_unique<LockService>(std::move(o));
    RouteBindings b;
    svc_->BindRoutes(b);
    mux_ = GatedMux(b);
    channel_ = std::make_shared<live::QueuedStateChannel>(sink_, nullptr);
    hub_.Add(channel_);
  }
  ~LockServiceTest() override {
    hub_.Remove(channel_.get());
    channel_->Close();
  }

  std::string Create(const std::string& did, const std::string& body) {
    ApiReply r = Call("POST", "/v1/cameras/" + did + "/locks", body);
    EXPECT_EQ(r.status, 201) << r.text;
    return r.body.value("id", "");
  }
  // The messages the owner's state channel got since the last look.
  std::vector<json::Json> Messages() {
    std::vector<json::Json> out;
    for (const auto& t : live::testing::Drain(*channel_)) out.push_back(json::Parse(t));
    return out;
  }
  // An open executor alert of the lock's rule run.
  void OpenAlert(const std::string& run_id, const std::string& lock_id, const std::string& incident = "") {
    actions::Run run;
    run.source = "lock";
    run.rule_id = "rule_1";
    run.run_id = run_id;
    run.incident = incident;
    run.occ.did = "101";
    run.occ.lock_id = lock_id;
    rules::Action notify;
    notify.kind = "notify";
    notify.until_ack = true;
    executor_->RunAll(base::Deadline(), run, {notify});
    ASSERT_TRUE(executor_->Alerted(run_id));
  }
  bool AlertAcked(const std::string& run_id) {
    for (const auto& a : executor_->Alerts()) {
      if (a.id == run_id) return a.ack_ms > 0;
    }
    return true;  // dropped once acknowledged
  }
  void FailLockWrites() {
    Store().Run([](store::Db& db) {
      db.Run("CREATE TEMP TRIGGER refuse_locks BEFORE UPDATE ON locks BEGIN SELECT RAISE(ABORT, 'refused'); END");
    });
  }

  std::unique_ptr<rules::Secrets> secrets_;
  std::unique_ptr<actions::Executor> executor_;
  live::Hub hub_{[this] { return clock_.NowMs(); }};
  std::shared_ptr<live::testing::RecordingStateSink> sink_ = std::make_shared<live::testing::RecordingStateSink>();
  std::shared_ptr<live::QueuedStateChannel> channel_;
  std::shared_ptr<FakeAnalysis> analysis_ = std::make_shared<FakeAnalysis>();
  bool analysis_on_ = false;
  int reloads_ = 0;
  std::unique_ptr<LockService> svc_;
};

TEST_F(LockServiceTest, ALockLivesFromCreateToSoftDelete) {
  const std::string id = Create("101", ObjectLock("bike"));
  ASSERT_TRUE(base::IsId(id, "lock_"));
  ApiReply list = Call("GET", "/v1/cameras/101/locks");
  ASSERT_EQ(list.status, 200);
  EXPECT_TRUE(list.body["reference"].is_null());
  ASSERT_EQ(list.body["locks"].size(), 1u);
  const json::Json& view = list.body["locks"][0];
  EXPECT_EQ(view.size(), 20u);
  EXPECT_EQ(view["state"], "unknown");
  EXPECT_EQ(view["armed"], true);
  EXPECT_TRUE(view["auto_tuned"].is_null());
  EXPECT_TRUE(view["open_incident"].is_null());
  EXPECT_TRUE(view["reference"].is_null());
  EXPECT_EQ(view["state_since"], clock_.NowMs() / 1000);
  // The edit bumped the revision and published the states.
  bool published = false;
  for (const auto& m : Messages()) published |= m.value("type", "") == "locks" && m["locks"].size() == 1;
  EXPECT_TRUE(published);

  ApiReply patched = Call("PATCH", "/v1/cameras/101/locks/" + id, R"({"name":"bicycle","triggers":{"entered":true}})");
  ASSERT_EQ(patched.status, 200) << patched.text;
  EXPECT_EQ(patched.body["name"], "bicycle");
  EXPECT_EQ(patched.body["triggers"]["moved"], true);  // kept as stored
  EXPECT_EQ(patched.body["triggers"]["entered"], true);
  EXPECT_EQ(Call("GET", "/v1/locks").body["items"].size(), 1u);

  // A rule whose only lock this is, and one that keeps another lock.
  const std::string other = Create("101", ObjectLock("car"));
  rules::Rule only;
  only.id = "rule_only";
  only.enabled = true;
  only.trigger.kind = "lock_moved";
  store::PutRule(Store(), {only.id, secrets_->Marshal(only), 0, 1});
  Store().Run([&](store::Db& db) { db.Run("INSERT INTO rule_locks (rule_id, lock_id) VALUES ('rule_only', ?)", id); });
  store::PutLockIncident(Store(), {.id = "inc_0000000000000001",
                                   .lock_id = id,
                                   .did = "101",
                                   .kind = "lock_moved",
                                   .severity = 3,
                                   .state = "open",
                                   .opened_ms = 5});
  EXPECT_EQ(Call("DELETE", "/v1/cameras/101/locks/" + id).status, 204);
  EXPECT_EQ(Call("DELETE", "/v1/cameras/101/locks/" + id).body["error"]["message"], "no such lock");
  EXPECT_EQ(Call("GET", "/v1/cameras/101/locks").body["locks"].size(), 1u);
  // The row stays, deleted and disarmed; its incident closed; its rule off.
  EXPECT_EQ(Store().Run([&](store::Db& db) {
    return *db.QueryInt("SELECT count(*) FROM locks WHERE id = ? AND deleted_ms IS NOT NULL AND armed = 0", id);
  }),
            1);
  const auto inc = store::GetLockIncident(Store(), "inc_0000000000000001");
  EXPECT_EQ(inc.state, "closed");
  EXPECT_EQ(inc.close_reason, "lock_deleted");
  EXPECT_FALSE(rules::Unmarshal(store::GetRule(Store(), "rule_only").definition, "rule_only", secrets_.get()).enabled);
  EXPECT_EQ(reloads_, 1);
  EXPECT_EQ(Call("GET", "/v1/cameras/101/locks/" + other + "/reference").status, 404);
}

TEST_F(LockServiceTest, ResolversAnswerNoSuchCameraOrLock) {
  const std::string id = Create("101", ObjectLock("bike"));
  struct Case {
    std::string target;
    std::string message;
  } cases[] = {
      {"/v1/cameras/999/locks/" + id + "/arm", "no such camera"},
      {"/v1/cameras/../locks/" + id + "/arm", "no such camera"},
      {"/v1/cameras/rtsp:door/locks/" + id + "/arm", "no such lock"},  // another camera's
      {"/v1/cameras/101/locks/lock_0123/arm", "no such lock"},
      {"/v1/cameras/101/locks/LOCK_0000000000000000/arm", "no such lock"},
  };
  for (const auto& c : cases) {
    ApiReply r = Call("POST", c.target);
    EXPECT_EQ(r.status, 404) << c.target;
    EXPECT_EQ(r.body["error"]["message"], c.message) << c.target;
  }
}

TEST_F(LockServiceTest, OnlyTheOwnerReachesAnyLockRoute) {
  const std::string id = Create("101", ObjectLock("bike"));
  const Strings routes = {"GET /v1/locks",
                          "GET /v1/cameras/101/locks",
                          "POST /v1/cameras/101/locks",
                          "POST /v1/cameras/101/locks/batch",
                          "PATCH /v1/cameras/101/locks/" + id,
                          "DELETE /v1/cameras/101/locks/" + id,
                          "POST /v1/cameras/101/locks/" + id + "/arm",
                          "POST /v1/cameras/101/locks/" + id + "/disarm",
                          "POST /v1/cameras/101/locks/" + id + "/rereference",
                          "GET /v1/cameras/101/locks/" + id + "/reference"};
  struct Who {
    Role role;
    Strings perms;
  } callers[] = {
      {Role::kViewer, {"live", "settings", "alerts", "notify", "people", "rules", "ptz", "talk", "playback"}},
      {Role::kViewer, {}},
      {Role::kGuest, {}},
  };
  viewer_cameras_ = {"101"};
  viewer_account_ = "acc_viewer";
  for (const auto& who : callers) {
    role_ = who.role;
    viewer_perms_ = who.perms;
    for (const auto& route : routes) {
      const size_t sp = route.find(' ');
      ApiReply r = Call(route.substr(0, sp), route.substr(sp + 1), ObjectLock("x"));
      EXPECT_EQ(r.status, 403) << route;
    }
  }
  role_ = Role::kOwner;
  EXPECT_EQ(Call("GET", "/v1/cameras/101/locks/" + id + "/reference").status, 404);  // no picture, but allowed
  EXPECT_EQ(Call("GET", "/v1/cameras/101/locks").body["locks"].size(), 1u);          // nothing changed
}

TEST_F(LockServiceTest, BatchesAreAllOrNothing) {
  const std::string bad = std::string(R"({"locks":[)") + ObjectLock("a") + "," + ObjectLock("b") + "," +
                          ObjectLock("c", R"(,"sensitivity":"max")") + "]}";
  ApiReply r = Call("POST", "/v1/cameras/101/locks/batch", bad);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body["error"]["index"], 2);
  EXPECT_EQ(r.body["error"]["message"], "sensitivity is low, medium or high");
  EXPECT_EQ(store::CountLocks(Store(), "101"), 0);
  // A single create carries no index.
  r = Call("POST", "/v1/cameras/101/locks", ObjectLock("c", R"(,"sensitivity":"max")"));
  EXPECT_EQ(r.status, 422);
  EXPECT_FALSE(r.body["error"].contains("index"));
  EXPECT_EQ(Call("POST", "/v1/cameras/101/locks/batch", R"({"locks":[]})").body["error"]["message"],
            "locks is a list of locks");
  EXPECT_EQ(Call("POST", "/v1/cameras/101/locks/batch", "{}").status, 422);

  std::string seventeen = R"({"locks":[)";
  for (int i = 0; i < 17; ++i) seventeen += (i ? "," : "") + ObjectLock("l" + std::to_string(i));
  seventeen += "]}";
  r = Call("POST", "/v1/cameras/101/locks/batch", seventeen);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["error"]["code"], "too_many_locks");
  EXPECT_FALSE(r.body["error"].contains("index"));

  r = Call("POST", "/v1/cameras/101/locks/batch",
           std::string(R"({"locks":[)") + ObjectLock("a") + "," + ObjectLock("b") + "]}");
  ASSERT_EQ(r.status, 201);
  ASSERT_EQ(r.body["locks"].size(), 2u);
  EXPECT_EQ(r.body["locks"][0]["name"], "a");
  const auto rows = store::Locks(Store(), "101");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].created_ms, rows[0].created_ms + 1);
}

TEST_F(LockServiceTest, RacingBatchesKeepSixteenLocksACamera) {
  std::string nine = R"({"locks":[)";
  for (int i = 0; i < 9; ++i) nine += (i ? "," : "") + ObjectLock("l" + std::to_string(i));
  nine += "]}";
  std::atomic<int> created = 0, refused = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      ApiReply r = Call("POST", "/v1/cameras/101/locks/batch", nine);
      created += r.status == 201;
      refused += r.status == 409 && r.body["error"]["code"] == "too_many_locks";
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(created, 1);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(store::CountLocks(Store(), "101"), 9);
}

TEST_F(LockServiceTest, UnknownCapturesAndDetectionsAreRefused) {
  ApiReply r = Call("POST", "/v1/cameras/101/locks", ObjectLock("a", R"(,"capture_id":"cap_1")"));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["error"]["code"], "unknown_capture");
  r = Call("POST", "/v1/cameras/101/locks", ObjectLock("a", R"(,"from_detection":"det_000000000000")"));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["error"]["code"], "unknown_detection");
  const std::string id = Create("101", ObjectLock("a"));
  EXPECT_EQ(Call("PATCH", "/v1/cameras/101/locks/" + id, R"({"capture_id":"cap_1"})").body["error"]["code"],
            "unknown_capture");
  EXPECT_EQ(Call("POST", "/v1/cameras/101/locks/" + id + "/rereference", R"({"capture_id":"cap_1"})").status, 409);
  EXPECT_EQ(Call("POST", "/v1/cameras/101/locks/" + id + "/arm", R"({"x":1})").status, 422);
  EXPECT_EQ(Call("POST", "/v1/cameras/101/locks/" + id + "/arm", "{}").status, 200);
  EXPECT_EQ(Call("POST", "/v1/cameras/101/locks/" + id + "/arm").status, 200);
}

TEST_F(LockServiceTest, SecretsAreSealedMaskedKeptAndNeverLogged) {
  testkit::LogCapture logs;
  const std::string action =
      R"(,"actions":[{"kind":"http_post","url":"https://example.com/hook","headers":{"Authorization":"Bearer s3cret-v4lue"}}])";
  const std::string id = Create("101", ObjectLock("a", action));
  const std::string stored = store::GetLock(Store(), id).definition;
  EXPECT_EQ(stored.find("s3cret-v4lue"), std::string::npos);
  EXPECT_NE(stored.find("sealed.v1."), std::string::npos);
  ApiReply view = Call("GET", "/v1/cameras/101/locks");
  EXPECT_EQ(view.body["locks"][0]["actions"][0]["headers"]["Authorization"], "Bearer \u2022\u2022\u2022\u2022");
  // The mask sent back keeps the stored value.
  json::Json actions = view.body["locks"][0]["actions"];
  ASSERT_EQ(Call("PATCH", "/v1/cameras/101/locks/" + id, json::Dump(json::Json{{"actions", actions}})).status, 200);
  const auto def = locks::Decode(store::GetLock(Store(), id).definition, id, secrets_.get());
  ASSERT_EQ(def.actions.size(), 1u);
  EXPECT_EQ(def.actions[0].headers.at("Authorization"), "Bearer s3cret-v4lue");
  // A refused change names no secret either.
  ApiReply bad = Call(
      "PATCH", "/v1/cameras/101/locks/" + id,
      R"({"cooldown_seconds":-1,"actions":[{"kind":"http_post","url":"https://example.com/h","headers":{"Authorization":"Bearer s3cret-v4lue"}}]})");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.text.find("s3cret"), std::string::npos);

  // A definition stored in the clear is sealed once at start.
  store::StoredLock plain = store::GetLock(Store(), id);
  locks::LockDef clear = def;
  plain.definition = locks::MarshalPlain(clear);
  store::PutLocks(Store(), {plain});
  ASSERT_NE(store::GetLock(Store(), id).definition.find("s3cret-v4lue"), std::string::npos);
  svc_->ResealLocks();
  const std::string resealed = store::GetLock(Store(), id).definition;
  EXPECT_EQ(resealed.find("s3cret-v4lue"), std::string::npos);
  EXPECT_EQ(locks::Decode(resealed, id, secrets_.get()).actions[0].headers.at("Authorization"), "Bearer s3cret-v4lue");
  for (const auto& line : logs.Lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST_F(LockServiceTest, DisarmWritesTheRowBeforeClosingIncidentsAndAlerts) {
  const std::string id = Create("101", ObjectLock("a"));
  store::PutLockIncident(Store(), {.id = "inc_0000000000000001",
                                   .lock_id = id,
                                   .did = "101",
                                   .kind = "lock_moved",
                                   .severity = 3,
                                   .state = "open",
                                   .opened_ms = 5});
  OpenAlert("evt_0000000000000001", id);
  // A write that fails leaves the lock armed with its incident and alert.
  FailLockWrites();
  EXPECT_EQ(Call("POST", "/v1/cameras/101/locks/" + id + "/disarm").status, 500);
  EXPECT_EQ(Call("PATCH", "/v1/cameras/101/locks/" + id, R"({"armed":false})").status, 500);
  EXPECT_TRUE(store::GetLock(Store(), id).armed);
  EXPECT_EQ(store::GetLockIncident(Store(), "inc_0000000000000001").state, "open");
  EXPECT_FALSE(AlertAcked("evt_0000000000000001"));

  Store().Run([](store::Db& db) { db.Run("DROP TRIGGER refuse_locks"); });
  ApiReply r = Call("POST", "/v1/cameras/101/locks/" + id + "/disarm");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["armed"], false);
  EXPECT_EQ(r.body["state"], "disarmed");
  const auto inc = store::GetLockIncident(Store(), "inc_0000000000000001");
  EXPECT_EQ(inc.state, "closed");
  EXPECT_EQ(inc.close_reason, "lock_disarmed");
  EXPECT_TRUE(AlertAcked("evt_0000000000000001"));
  // Arming again leaves it closed.
  EXPECT_EQ(Call("POST", "/v1/cameras/101/locks/" + id + "/arm").body["armed"], true);
  EXPECT_EQ(store::GetLockIncident(Store(), "inc_0000000000000001").state, "closed");

  // A change to armed false does the same after its reply.
  store::PutLockIncident(Store(), {.id = "inc_0000000000000002",
                                   .lock_id = id,
                                   .did = "101",
                                   .kind = "lock_touched",
                                   .severity = 2,
                                   .state = "open",
                                   .opened_ms = 6});
  r = Call("PATCH", "/v1/cameras/101/locks/" + id, R"({"armed":false})");
  EXPECT_EQ(r.body["state"], "disarmed");
  EXPECT_EQ(store::GetLockIncident(Store(), "inc_0000000000000002").close_reason, "lock_disarmed");
}

TEST_F(LockServiceTest, AWindowClosingAtTheNextTickGivesOneHandOff) {
  analysis_on_ = true;
  // 1'780'000'000'000 ms is 2026-05-28 20:26:40 UTC, 22:26:40 in Berlin.
  const std::string id = Create("101", ObjectLock("a", R"(,"schedule":{"mode":"window","from":"22:00","to":"22:27"})"));
  Create("rtsp:door", ObjectLock("b"));
  {
    std::lock_guard lk(analysis_->mu);
    ASSERT_EQ(analysis_->sets.size(), 2u);  // each create pushed its camera
    EXPECT_TRUE(analysis_->sets[0].second.at(0).armed);
    analysis_->sets.clear();
  }
  svc_->LockSchedules();  // nothing changed
  clock_.Advance(base::Millis(30'000));
  svc_->LockSchedules();  // 22:27:10: the window closed
  svc_->LockSchedules();
  {
    std::lock_guard lk(analysis_->mu);
    ASSERT_EQ(analysis_->sets.size(), 1u);
    EXPECT_EQ(analysis_->sets[0].first, "101");
    EXPECT_FALSE(analysis_->sets[0].second.at(0).armed);
  }
  EXPECT_EQ(svc_->ArmedLocks(), (std::map<std::string, int64_t, std::less<>>{{"rtsp:door", 1}}));
  const json::Json view = Call("GET", "/v1/cameras/101/locks").body["locks"][0];
  EXPECT_EQ(view["state"], "disarmed");
  EXPECT_EQ(view["armed"], true);
  EXPECT_EQ(view["id"], id);
}

TEST_F(LockServiceTest, WithoutTheAnalysisEveryPassPublishesTheStates) {
  const std::string id = Create("101", ObjectLock("a"));
  Messages();
  store::SetLockState(Store(), id, "moved", clock_.NowMs() + 999);
  svc_->SetPeople("101", {lock::PersonNear{.lock_id = id, .track_id = 4, .state = "near", .distance = 1.5},
                          lock::PersonNear{.lock_id = id, .track_id = 5, .state = "approaching", .eta = 2}});
  svc_->LockSchedules();
  const auto messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  const json::Json& states = messages[0]["locks"];
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0]["state"], "moved");
  EXPECT_EQ(states[0]["state_since"], clock_.NowMs() / 1000);  // whole seconds
  ASSERT_EQ(states[0]["people"].size(), 2u);
  EXPECT_FALSE(states[0]["people"][0].contains("eta_s"));
  EXPECT_EQ(states[0]["people"][1]["eta_s"], 2);
  svc_->LockSchedules();
  EXPECT_TRUE(Messages().empty());  // the hub keeps an unchanged state to itself
  EXPECT_TRUE(analysis_->sets.empty());
}

TEST_F(LockServiceTest, RereferenceWithoutCaptureHandsOffOwnPicturesOnlyOnce) {
  analysis_on_ = true;
  const std::string id = Create("101", ObjectLock("a"));
  // A camera picture, taken at night.
  const auto jpeg = img::EncodeJpeg(img::RGB::Black(64, 36), 90);
  ASSERT_TRUE(jpeg);
  svc_->Pictures().WriteCameraReference("101", *jpeg, clock_.NowMs());
  svc_->PushLocks("101");
  {
    std::lock_guard lk(analysis_->mu);
    EXPECT_EQ(analysis_->last_refs.night.w(), 64);
  }
  ApiReply r = Call("POST", "/v1/cameras/101/locks/" + id + "/rereference");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["state"], "unknown");
  {
    std::lock_guard lk(analysis_->mu);
    ASSERT_EQ(analysis_->rerefs, (Strings{"101 " + id}));
    EXPECT_TRUE(analysis_->last_refs.night.empty());     // this hand-off: own pictures alone
    ASSERT_TRUE(analysis_->last_refs.own.contains(id));  // own_reference set, no file: empty picture
    EXPECT_TRUE(analysis_->last_refs.own.at(id).pic.empty());
  }
  EXPECT_TRUE(locks::Decode(store::GetLock(Store(), id).definition, id, nullptr).own_reference);
  svc_->PushLocks("101");
  std::lock_guard lk(analysis_->mu);
  EXPECT_EQ(analysis_->last_refs.night.w(), 64);  // the next has the camera's again
}

TEST_F(LockServiceTest, IncidentsOpenJoinResolveAndAcknowledge) {
  const std::string id = Create("101", ObjectLock("a"));
  const store::StoredLock lock = store::GetLock(Store(), id);
  Messages();
  store::LockIncident inc;
  EXPECT_TRUE(svc_->LockIncident(clock_.NowMs(), lock, "lock_touched", "evt_1", &inc));
  EXPECT_FALSE(svc_->LockIncident(clock_.NowMs(), lock, "lock_touched", "evt_2"));
  EXPECT_TRUE(svc_->LockIncident(clock_.NowMs(), lock, "lock_moved", "evt_3", &inc));
  EXPECT_EQ(inc.severity, 3);
  EXPECT_EQ(inc.event_id, "evt_3");
  json::Json alert;
  for (const auto& m : Messages()) {
    if (m.value("type", "") == "alert") alert = m["alert"];
  }
  EXPECT_EQ(alert["severity"], 3);
  EXPECT_EQ(alert["trigger"], "lock_moved");
  EXPECT_FALSE(alert.contains("ack_by"));

  // Severity 3 stays open while the lock is "unknown".
  clock_.Advance(base::Millis(61'000));
  svc_->LockIncidentTick(clock_.NowMs());
  EXPECT_EQ(store::GetLockIncident(Store(), inc.id).state, "open");
  store::SetLockState(Store(), id, "in_place", clock_.NowMs());
  svc_->LockIncidentTick(clock_.NowMs() + 1'000);  // within 5 s of the last sweep: none
  EXPECT_EQ(store::GetLockIncident(Store(), inc.id).state, "open");
  // A person near keeps it open.
  svc_->SetPeople("101", {lock::PersonNear{.lock_id = id, .track_id = 4, .state = "near"}});
  svc_->LockIncidentTick(clock_.NowMs() + 6'000);
  EXPECT_EQ(store::GetLockIncident(Store(), inc.id).state, "open");
  svc_->SetPeople("101", {});
  svc_->LockIncidentTick(clock_.NowMs() + 12'000);
  EXPECT_EQ(store::GetLockIncident(Store(), inc.id).state, "resolved");

  // An acknowledgement whose write fails is reported, and its alert stays.
  EXPECT_TRUE(svc_->LockIncident(clock_.NowMs(), lock, "lock_touched", "evt_4", &inc));
  OpenAlert("evt_0000000000000004", id, inc.id);
  Store().Run([](store::Db& db) {
    db.Run("CREATE TEMP TRIGGER refuse_incidents BEFORE UPDATE ON incidents BEGIN SELECT RAISE(ABORT, 'refused'); END");
  });
  EXPECT_THROW(svc_->AckLockIncident(inc.id, R"({"role":"owner"})", "false_alarm"), std::exception);
  EXPECT_FALSE(AlertAcked("evt_0000000000000004"));
  Store().Run([](store::Db& db) { db.Run("DROP TRIGGER refuse_incidents"); });
  svc_->AckLockIncident(inc.id, R"({"role":"owner"})", "false_alarm");
  auto acked = store::GetLockIncident(Store(), inc.id);
  EXPECT_EQ(acked.state, "acked");
  EXPECT_EQ(acked.verdict, "false_alarm");
  EXPECT_TRUE(AlertAcked("evt_0000000000000004"));
  svc_->AckLockIncident(inc.id, "{}", "ok");
  EXPECT_EQ(store::GetLockIncident(Store(), inc.id).verdict, "ok");

  // The open-alerts list: lock incidents first, then executor alerts of no incident.
  svc_->LockIncident(clock_.NowMs(), lock, "lock_approaching", "evt_5");
  OpenAlert("evt_0000000000000006", id);
  LockIncidents incidents(*svc_, std::make_shared<StoreIncidents>(Store(), clock_));
  const json::Json open = incidents.OpenAlerts(executor_->Alerts());
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0]["source"], "lock");
  EXPECT_EQ(open[0]["subject"], "a");
  EXPECT_EQ(open[0]["needs_ack"], true);
  EXPECT_EQ(open[1]["id"], "evt_0000000000000006");
}

TEST_F(LockServiceTest, DefinitionsThatDoNotDecodeStillList) {
  analysis_on_ = true;
  const std::string id = Create("101", ObjectLock("a"));
  store::PutLocks(Store(), {store::StoredLock{.id = "lock_00000000000000ff",
                                              .did = "101",
                                              .definition = "not json",
                                              .armed = true,
                                              .state = "unknown",
                                              .created_ms = 1}});
  ApiReply list = Call("GET", "/v1/cameras/101/locks");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body["locks"].size(), 2u);
  EXPECT_EQ(list.body["locks"][0]["name"], "");
  svc_->PushLocks("101");
  std::lock_guard lk(analysis_->mu);
  ASSERT_EQ(analysis_->sets.back().second.size(), 1u);  // left out of the hand-off
  EXPECT_EQ(analysis_->sets.back().second[0].id, id);
  EXPECT_EQ(svc_->ArmedLocks().at("101"), 1);
}

TEST_F(LockServiceTest, RestartCountsQuietFromTheOpening) {
  const std::string id = Create("101", ObjectLock("a"));
  store::PutLockIncident(Store(), {.id = "inc_0000000000000009",
                                   .lock_id = id,
                                   .did = "101",
                                   .kind = "lock_touched",
                                   .severity = 2,
                                   .state = "open",
                                   .opened_ms = clock_.NowMs() - 59'000});
  svc_->LockIncidentTick(clock_.NowMs());
  EXPECT_EQ(store::GetLockIncident(Store(), "inc_0000000000000009").state, "open");
  svc_->LockIncidentTick(clock_.NowMs() + 5'000);
  EXPECT_EQ(store::GetLockIncident(Store(), "inc_0000000000000009").state, "resolved");
}

TEST_F(LockServiceTest, PictureFilesLieUnderTheReferencesFolder) {
  LockPictures& p = svc_->Pictures();
  const auto root = dir_ / "data" / "references";
  EXPECT_EQ(p.ReferencePath("rtsp:frontdoor", "day"), root / "rtsp@frontdoor" / "day.jpg");
  EXPECT_EQ(p.OwnRefPath("101", "lock_0000000000000001"), root / "101" / "locks" / "lock_0000000000000001.jpg");
  EXPECT_THROW(p.CameraDir(".."), Error);
  EXPECT_THROW(p.OwnRefPath("101", "../x"), Error);

  // A capture's time, not the time of writing, is the picture's.
  LockCapture c{.id = "cap_1", .jpeg = base::Bytes{1, 2, 3}, .at_ms = 1'700'000'000'123, .ref = nullptr};
  p.WriteOwnReference("101", "lock_0000000000000001", c);
  const json::Json ref = p.LockReferenceJson("101", "lock_0000000000000001");
  EXPECT_EQ(ref["taken_ms"], 1'700'000'000'123);
  EXPECT_EQ(ref["url"], "/v1/cameras/101/locks/lock_0000000000000001/reference");
  EXPECT_EQ(std::filesystem::status(root / "101").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // Three captures whose second write fails leave none of the three.
  const Strings ids = {"lock_000000000000000a", "lock_000000000000000b", "lock_000000000000000c"};
  std::filesystem::create_directories(p.OwnRefPath("101", ids[1]));  // a folder where the file goes
  std::vector<std::optional<LockCapture>> caps = {c, c, c};
  EXPECT_THROW(p.SaveCaptures("101", ids, caps), std::exception);
  EXPECT_FALSE(std::filesystem::exists(p.OwnRefPath("101", ids[0])));
  EXPECT_TRUE(p.ReferenceJson("101").is_null());
  std::filesystem::remove(p.OwnRefPath("101", ids[1]));
  p.SaveCaptures("101", ids, {c, std::nullopt, c});
  EXPECT_TRUE(std::filesystem::exists(p.OwnRefPath("101", ids[2])));
  // The first capture became the camera's picture for the hour's lighting.
  EXPECT_EQ(p.ReferenceJson("101")["taken_at"], 1'700'000'000);
  EXPECT_EQ(p.ReferenceJson("101")["lighting"], "night");  // 22:26 in Berlin
}

TEST(LockPicturesScale, AnalysisWidthRule) {
  EXPECT_EQ(ScaledSize(1920, 1080, 0), (std::pair<int64_t, int64_t>{640, 360}));
  EXPECT_EQ(ScaledSize(1920, 1080, 4000), (std::pair<int64_t, int64_t>{1920, 1080}));
  EXPECT_EQ(ScaledSize(1000, 1, 10), (std::pair<int64_t, int64_t>{10, 1}));
}

}  // namespace
}  // namespace tavrel::worker

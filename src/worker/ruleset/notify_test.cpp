#include <gtest/gtest.h>

#include <thread>

#include "actions/pictures.h"
#include "base/ids.h"
#include "base/log.h"
#include "cloud/cloud_link.h"
#include "cloud/identity.h"
#include "store/events.h"
#include "store/locks.h"
#include "store/notifications.h"
#include "store/zones.h"
#include "worker/hub/api_testing.h"
#include "worker/hub/periodic.h"
#include "worker/hub/task_group.h"
#include "worker/remote/relay_msg.h"
#include "worker/ruleset/notify_testing.h"
#include "worker/ruleset/rule_service.h"

namespace tavrel::worker {
namespace {

using testing::NotifyFixture;
using testing::Reply;

// Every log line while it lives.
class LogCapture {
 public:
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_.append(line).append("\n");
    });
  }
  ~LogCapture() { log::SetSink({}); }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(NotifySealerTest, SealsForOneDeviceAndDerivesTheKeyOnceItCanBeRead) {
  int reads = 0;
  NotifySealer sealer([&] {
    if (++reads == 1) throw Error("store: providers key file is damaged");
    return base::Bytes(32, 7);
  });
  const base::Bytes key = base::RandomBytes(32);
  EXPECT_THROW(sealer.Seal("dev_a", key), Error);
  const std::string sealed = sealer.Seal("dev_a", key);
  EXPECT_EQ(sealed.size(), 80u);
  EXPECT_EQ(sealed.find('='), std::string::npos);
  EXPECT_EQ(sealer.Open("dev_a", sealed), key);
  EXPECT_NE(sealer.Seal("dev_a", key), sealed);  // a fresh nonce each time
  EXPECT_EQ(reads, 2);

  for (const auto& [device, text] : std::vector<std::pair<std::string, std::string>>{
           {"dev_b", sealed}, {"dev_a", sealed.substr(0, 40)}, {"dev_a", "not base64!"}, {"dev_a", ""}}) {
    try {
      sealer.Open(device, text);
      ADD_FAILURE() << device << " " << text.size();
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(kErrNotifyKeyUnreadable));
      EXPECT_EQ(std::string(e.what()).find(sealed), std::string::npos);
    }
  }
}

TEST(RelayMsgTest, DecodesOnlyTheExactForm) {
  const std::string nonce = "abcdefghijklmnop";
  const std::string ok = R"({"v":1,"op":"ack","worker_id":"w","id":"evt_1","ts":5,"nonce":")" + nonce + R"("})";
  RelayMsg m = DecodeRelayMsg(ok + " \n");
  EXPECT_EQ(m.op, "ack");
  EXPECT_EQ(m.id, "evt_1");
  EXPECT_FALSE(m.did);
  EXPECT_EQ(m.ts, 5);

  const std::string refused[] = {
      R"({"v":1,"op":"ack","worker_id":"w","ts":5,"nonce":"abcdefghijklmnop","extra":1})",
      ok + "x",
      ok + ok,
      R"({"v":2,"op":"ack","worker_id":"w","ts":5,"nonce":"abcdefghijklmnop"})",
      R"({"v":1,"op":"ack","worker_id":"w","ts":5,"nonce":"short"})",
      R"({"v":1,"op":"ack","worker_id":"w","ts":5,"nonce":"abcdefghijklmnop!"})",
      R"({"v":1,"op":"ack","worker_id":"w","ts":"5","nonce":"abcdefghijklmnop"})",
      R"({"v":1,"op":"ack","worker_id":"w","nonce":"abcdefghijklmnop"})",
      R"([1])",
      "",
      R"({"v":1,"op":"ack","worker_id":")" + std::string(2048, 'w') + R"(","ts":5,"nonce":"abcdefghijklmnop"})",
  };
  for (const auto& text : refused) {
    EXPECT_THROW(DecodeRelayMsg(text), Error) << text.substr(0, 80);
  }
}

TEST(ReplayTableTest, RefusesReplaysAndNewNoncesWhenFullOfLiveOnes) {
  ReplayTable t(2);
  const int64_t now = 1'000'000;
  EXPECT_TRUE(t.Fresh("a/1", now + 120'000, now));
  EXPECT_FALSE(t.Fresh("a/1", now + 120'000, now + 1));
  EXPECT_TRUE(t.Fresh("a/2", now + 60'000, now));
  // Full of nonces whose signatures still hold: nothing is forgotten.
  EXPECT_FALSE(t.Fresh("a/3", now + 120'000, now + 1));
  EXPECT_FALSE(t.Fresh("a/1", now + 120'000, now + 120'000));
  // a/2's signature ends first, so it leaves first.
  EXPECT_TRUE(t.Fresh("a/3", now + 180'000, now + 60'001));
  EXPECT_FALSE(t.Fresh("a/1", now + 120'000, now + 60'002));
  EXPECT_TRUE(t.Fresh("a/1", now + 240'000, now + 120'001));
  EXPECT_EQ(t.Size(), 2u);
}

class NotifyTest : public NotifyFixture, public ::testing::Test {
 protected:
  // An event of cam1 whose notify waits for an acknowledgement.
  void OpenAlert(const std::string& event_id, const std::string& source) {
    actions::Run run;
    run.source = source;
    run.rule_id = "rule_1";
    run.run_id = event_id;
    run.occ.did = "cam1";
    rules::Action notify;
    notify.kind = "notify";
    notify.until_ack = true;
    X().RunAll(base::Deadline(), run, {notify});
    ASSERT_TRUE(X().Alerted(event_id));
  }
  // An open incident "inc_lock" of lock lk_1 on cam1, linked to the event.
  void OpenLockIncident(const std::string& event_id) {
    store::PutEvent(*store, store::Event{.id = event_id, .kind = "lock_moved", .did = "cam1", .start_ms = 1});
    store::PutLocks(*store, {store::StoredLock{.id = "lk_1", .did = "cam1", .definition = "{}", .armed = true}});
    store::PutLockIncident(*store, store::LockIncident{.id = "inc_lock", .lock_id = "lk_1", .did = "cam1",
                                                       .kind = "lock_moved", .severity = 3, .state = "open",
                                                       .opened_ms = 1});
    store::SetEventIncident(*store, event_id, "inc_lock");
  }
};

TEST_F(NotifyTest, NotifyKeyRoutes) {
  LogCapture logs;
  const auto notify = Viewer("acct_v", {"cam1"}, {"live", "notify"}, "g1");
  const Caller owner = OwnerCaller(), viewer = ViewerCaller(notify);
  const base::Bytes key = base::RandomBytes(32), vkey = base::RandomBytes(32);

  Reply r = PutKey(owner, "dev_a", key);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["kid"], actions::KeyID(key));
  EXPECT_EQ(r.body["owner"], true);
  EXPECT_TRUE(r.body["account_id"].is_null());
  EXPECT_TRUE(r.body["seen_ms"].is_null());
  EXPECT_EQ(r.body["created_at"], clock.NowMs() / 1000);
  EXPECT_EQ(r.body.size(), 7u);

  struct Bad {
    std::string device;
    std::string body;
    int status;
    std::string message;
  };
  const std::string k32 = base::Base64UrlEncode(key);
  const Bad bad[] = {
      {"phone1", R"({"key":")" + k32 + R"("})", 422, "device_id must be the cloud's dev_… id of the device"},
      {"dev_", R"({"key":")" + k32 + R"("})", 422, "device_id must be the cloud's dev_… id of the device"},
      {"dev_" + std::string(65, 'a'), R"({"key":")" + k32 + R"("})", 422,
       "device_id must be the cloud's dev_… id of the device"},
      {"dev_b", R"({"key":")" + base::Base64UrlEncode(base::RandomBytes(31)) + R"("})", 422,
       "key must be 32 bytes, base64url without padding"},
      {"dev_b", R"({"key":")" + base::Base64UrlEncode(base::RandomBytes(33)) + R"("})", 422,
       "key must be 32 bytes, base64url without padding"},
      {"dev_b", R"({"key":")" + k32 + R"(="})", 422, "key must be 32 bytes, base64url without padding"},
      {"dev_b", R"({"key":")" + base::Base64Encode(key) + R"("})", 422,
       "key must be 32 bytes, base64url without padding"},
      {"dev_b", R"({"key":")" + k32 + R"(","x":1})", 422, ""},
  };
  for (const auto& b : bad) {
    Reply got = Call(&Notify::HandleKeyPut, owner, {{"device_id", b.device}}, b.body);
    EXPECT_EQ(got.status, b.status) << b.device << " " << b.body;
    if (!b.message.empty()) {
      EXPECT_EQ(got.body["error"]["message"], b.message) << b.body;
    }
  }

  // A viewer may not take the owner's device; the owner may take a viewer's.
  r = PutKey(viewer, "dev_a", vkey);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["error"]["code"], "device_taken");
  r = PutKey(viewer, "dev_v", vkey);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["owner"], false);
  EXPECT_EQ(r.body["account_id"], "acct_v");
  EXPECT_EQ(Call(&Notify::HandleKeyGet, viewer, {{"device_id", "dev_v"}}).status, 200);
  EXPECT_EQ(Call(&Notify::HandleKeyGet, owner, {{"device_id", "dev_v"}}).status, 404);
  r = PutKey(owner, "dev_v", key);
  EXPECT_EQ(r.body["owner"], true);
  EXPECT_TRUE(r.body["account_id"].is_null());
  EXPECT_EQ(Call(&Notify::HandleKeyGet, viewer, {{"device_id", "dev_v"}}).status, 404);

  // Nobody but the owner and notified viewers.
  const auto live_only = Viewer("acct_w", {"cam1"}, {"live"}, "g2");
  r = PutKey(ViewerCaller(live_only), "dev_w", vkey);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body["error"]["message"], "this share has no notifications");
  r = PutKey(Caller{Role::kAdmin}, "dev_w", vkey);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body["error"]["message"], "only the owner's device or a shared viewer may do this");

  // At most 200 devices; re-registering one of them still works.
  for (int i = 2; i < 200; ++i) {
    store::PutNotifyDevice(*store, {"dev_n" + std::to_string(i), true, "", "x", "k", 0, 0, i});
  }
  r = PutKey(owner, "dev_new", key);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["error"]["code"], "too_many_devices");
  EXPECT_EQ(PutKey(owner, "dev_a", key).status, 200);

  EXPECT_EQ(Call(&Notify::HandleKeyDelete, owner, {{"device_id", "dev_a"}}).status, 204);
  EXPECT_EQ(Call(&Notify::HandleKeyGet, owner, {{"device_id", "dev_a"}}).status, 404);

  // Keys, their sealed texts and the sealing key never reach the log.
  const std::string text = logs.Text();
  EXPECT_NE(text.find("notify key registered"), std::string::npos);
  for (const auto& secret : {k32, base::Base64UrlEncode(vkey), base::HexEncode(key),
                             store::GetNotifyDevice(*store, "dev_v").sealed_key}) {
    EXPECT_EQ(text.find(secret), std::string::npos);
  }
}

TEST_F(NotifyTest, SeenTakesTimesUpToTenMinutesAhead) {
  const Caller owner = OwnerCaller();
  ASSERT_EQ(PutKey(owner, "dev_a", base::RandomBytes(32)).status, 200);
  store::AddUnseen(*store, {"dev_a"});
  const int64_t now = clock.NowMs();
  struct Case {
    std::string body;
    int status;
    int64_t seen_ms;
  };
  const Case cases[] = {
      {R"({"at_ms":0})", 422, 0},
      {R"({"at_ms":-5})", 422, 0},
      {R"({"at_ms":)" + std::to_string(now + 600'001) + "}", 422, 0},
      {R"({"at_ms":)" + std::to_string(now + 600'000) + "}", 204, now + 600'000},
      {R"({"at_ms":)" + std::to_string(now - 5) + "}", 204, now + 600'000},  // never back
      {"", 204, now + 600'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call(&Notify::HandleSeen, owner, {{"device_id", "dev_a"}}, c.body).status, c.status) << c.body;
    const auto d = store::GetNotifyDevice(*store, "dev_a");
    EXPECT_EQ(d.seen_ms, c.seen_ms) << c.body;
    EXPECT_EQ(d.unseen, c.status == 204 ? 0 : 1) << c.body;
  }
  EXPECT_EQ(Call(&Notify::HandleSeen, owner, {{"device_id", "dev_zz"}}).status, 404);
}

TEST_F(NotifyTest, PushesGoToTheFirstFiftyDevicesAndCountBadgesOnlyOnTheFirstPush) {
  const base::Bytes key = base::RandomBytes(32);
  for (int i = 0; i < 60; ++i) {
    const std::string id = "dev_" + std::to_string(100 + i);
    store::PutNotifyDevice(*store, {id, true, "", N().Sealer().Seal(id, key), actions::KeyID(key), 0, 0, 1000 + i});
  }
  const base::Bytes thumb = {1, 2, 3};
  actions::Notification push;
  push.event_id = "evt_1";
  N().Devices().PerDevice(push, true, {}, &thumb, nullptr, true);
  ASSERT_EQ(push.per_device.size(), 50u);
  EXPECT_TRUE(push.per_device.contains("dev_100"));
  EXPECT_FALSE(push.per_device.contains("dev_150"));
  EXPECT_EQ(push.per_device["dev_149"].badge, 1);
  EXPECT_FALSE(push.per_device["dev_149"].thumb.empty());
  EXPECT_TRUE(push.per_device["dev_149"].pic.empty());
  EXPECT_EQ(store::GetNotifyDevice(*store, "dev_150").unseen, 0);

  actions::Notification repeat;
  N().Devices().PerDevice(repeat, true, {}, nullptr, nullptr, false);
  EXPECT_EQ(repeat.per_device["dev_100"].badge, 1);
  EXPECT_EQ(store::GetNotifyDevice(*store, "dev_100").unseen, 1);

  // The viewer's devices only when its account is a recipient.
  store::PutNotifyDevice(*store, {"dev_v", false, "acct_v", "x", "k", 0, 0, 1});
  actions::Notification viewers;
  N().Devices().PerDevice(viewers, false, {"acct_v"}, &thumb, nullptr, true);
  ASSERT_EQ(viewers.per_device.size(), 1u);
  EXPECT_EQ(viewers.per_device["dev_v"].badge, 1);
  EXPECT_TRUE(viewers.per_device["dev_v"].thumb.empty());  // its key does not open: badge only
}

TEST_F(NotifyTest, Mutes) {
  const auto g = Viewer("acct_v", {"cam1"}, {"live", "notify"}, "g1");
  const Caller owner = OwnerCaller(), viewer = ViewerCaller(g);
  const int64_t now = clock.NowMs();
  struct Case {
    const Caller* caller;
    std::string did;
    std::string body;
    int status;
    int64_t until;
  };
  const Case cases[] = {
      {&owner, "cam1", R"({"minutes":0})", 422, 0},
      {&owner, "cam1", R"({"minutes":4})", 422, 0},
      {&owner, "cam1", R"({"minutes":1441})", 422, 0},
      {&owner, "nocam", "", 404, 0},
      {&viewer, "cam2", "", 404, 0},
      {&owner, "cam1", "", 200, now + 3'600'000},
      {&viewer, "cam1", R"({"minutes":5})", 200, now + 300'000},
  };
  for (const auto& c : cases) {
    Reply r = Call(&Notify::HandleMutePut, *c.caller, {{"did", c.did}}, c.body);
    EXPECT_EQ(r.status, c.status) << c.did << " " << c.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body["muted_until_ms"], c.until);
      EXPECT_EQ(r.body["did"], c.did);
    }
  }
  EXPECT_TRUE(N().MutedFor("", "cam1"));
  EXPECT_TRUE(N().MutedFor("acct_v", "cam1"));
  EXPECT_FALSE(N().MutedFor("", "cam2"));
  EXPECT_EQ(store::Mutes(*store, now).size(), 2u);

  EXPECT_EQ(Call(&Notify::HandleMuteDelete, viewer, {{"did", "cam1"}}).status, 204);
  EXPECT_FALSE(N().MutedFor("acct_v", "cam1"));
  EXPECT_TRUE(N().MutedFor("", "cam1"));
  clock.Advance(std::chrono::minutes(61));
  EXPECT_FALSE(N().MutedFor("", "cam1"));
}

TEST_F(NotifyTest, AlertsListIsTheOwnersOnly) {
  const auto g = Viewer("acct_v", {"cam1"}, {"alerts", "live", "notify"}, "g1");
  Reply r = Call(&Notify::HandleAlerts, OwnerCaller(), {});
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body["next"].is_null());
  EXPECT_EQ(r.body["items"], json::Json::array());
  EXPECT_EQ(Call(&Notify::HandleAlerts, ViewerCaller(g), {}).status, 403);
  EXPECT_EQ(Call(&Notify::HandleAlerts, Caller{Role::kAdmin}, {}).status, 403);
}

TEST_F(NotifyTest, AcksByKindCallerAndPermission) {
  store::PutEvent(*store, store::Event{.id = "evt_0000000000000001", .kind = "person", .did = "cam1", .start_ms = 1});
  OpenLockIncident("evt_0000000000000002");
  store::PutZone(*store, {"rz_1", R"({"did_zones":[{"did":"cam1"}]})", "{}", 1});
  store::PutIncident(*store, {"inc_zone", "rz_1", "intrusion", "alerting", 1, 0,
                              R"({"zone_id":"rz_1","cameras":["cam1"]})"});

  const auto notify = Viewer("acct_n", {"cam1"}, {"live", "notify"}, "gn");
  const auto alerts = Viewer("acct_a", {"cam1"}, {"alerts", "live"}, "ga");
  const auto other = Viewer("acct_o", {"cam2"}, {"alerts", "live", "notify"}, "go");
  const Caller owner = OwnerCaller(), vn = ViewerCaller(notify), va = ViewerCaller(alerts), vo = ViewerCaller(other);
  struct Case {
    std::string id;
    const Caller* caller;
    int status;
  };
  const Case cases[] = {
      {"evt_0000000000000001", &owner, 204},  {"evt_0000000000000001", &vn, 204},
      {"evt_0000000000000001", &va, 204},     {"evt_0000000000000001", &vo, 404},
      {"evt_0000000000000009", &owner, 404},  // no event, no open alert
      {"chk_1", &owner, 204},                 {"chk_1", &vn, 404},
      {"chk_1", &va, 404},                    {"inc_zone", &vn, 404},  // "notify" opens no zone incident
      {"inc_zone", &vo, 404},                 {"inc_zone", &va, 204},
      {"inc_zone", &owner, 204},              // acknowledged already counts as done
      {"inc_lock", &vo, 404},                 {"evt_0000000000000002", &vn, 204},  // through the event's incident
      {"inc_lock", &owner, 204},              {"inc_nothing", &owner, 404},
      {"bad id", &owner, 404},
  };
  for (const auto& c : cases) {
    Reply r = Call(&Notify::HandleAck, *c.caller, {{"id", c.id}}, "");
    EXPECT_EQ(r.status, c.status) << c.id << " " << (c.caller == &owner ? "owner" : "viewer");
  }
  const auto lock = store::GetLockIncident(*store, "inc_lock");
  EXPECT_EQ(lock.state, "acked");
  EXPECT_EQ(json::Parse(lock.acked_by)["account_id"], "acct_n");
  EXPECT_EQ(store::GetIncident(*store, "inc_zone").state, "acknowledged");

  // A verdict is kept on a closed lock incident; other words are refused.
  EXPECT_EQ(Call(&Notify::HandleAck, owner, {{"id", "inc_lock"}}, R"({"verdict":"maybe"})").status, 422);
  EXPECT_EQ(Call(&Notify::HandleAck, owner, {{"id", "inc_lock"}}, R"({"verdict":"false_alarm"})").status, 204);
  EXPECT_EQ(store::GetLockIncident(*store, "inc_lock").verdict, "false_alarm");
}

// The store's incidents, with lock incident acks held open a while and
// counted, so overlapping acks show.
class SlowAcks : public Incidents {
 public:
  SlowAcks(store::Store& s, base::Clock& c) : inner_(s, c) {}
  void LockIncidentTick(int64_t) override {}
  void AckLockIncident(const std::string& id, const std::string& by, const std::string& verdict) override {
    const int now = ++inside_;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    inner_.AckLockIncident(id, by, verdict);
    --inside_;
  }
  json::Json OpenAlerts(const std::vector<actions::Alert>& x) override { return inner_.OpenAlerts(x); }
  void PushLocks(const std::string&) override {}
  void SetZoneOverride(const std::string&, const json::Json&) override {}
  void AckIncident(const std::string&, const json::Json&, const std::string&) override {}
  std::atomic<int> most{0};

 private:
  StoreIncidents inner_;
  std::atomic<int> inside_{0};
};

TEST_F(NotifyTest, RacingAcksLandOnceWithOneAcknowledger) {
  auto slow = std::make_shared<SlowAcks>(*store, clock);
  incidents = slow;
  OpenLockIncident("evt_0000000000000002");
  OpenAlert("evt_0000000000000002", "lock");

  std::vector<std::jthread> acks;
  for (int i = 0; i < 8; ++i) {
    acks.emplace_back([this, i] {
      N().AckAlert("evt_0000000000000002", {true, "", nullptr},
                   {{"role", "owner"}, {"via", "notification"}, {"device_id", "dev_" + std::to_string(i)}}, "");
    });
  }
  acks.clear();
  EXPECT_EQ(slow->most.load(), 1);
  const auto alerts = X().Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(store::GetLockIncident(*store, "inc_lock").acked_by, alerts[0].ack_by);
}

TEST_F(NotifyTest, KeepPinsEventsButNotTheTestEvent) {
  store::PutEvent(*store, store::Event{.id = "evt_0000000000000001", .kind = "person", .did = "cam1", .start_ms = 1});
  try {
    N().KeepEvents({"evt_test", "", "evt_0000000000000009", "evt_0000000000000001"});
    ADD_FAILURE() << "a missing event was kept";
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(store::kErrNotFound));
  }
  EXPECT_TRUE(store::GetEvent(*store, "evt_0000000000000001").pinned);
  EXPECT_NO_THROW(N().KeepEvents({"evt_test"}));
}

TEST_F(NotifyTest, StateActionsArmLocksAndOverrideZones) {
  store::PutLocks(*store, {store::StoredLock{.id = "lk_1", .did = "cam1", .definition = "{}", .created_ms = 1},
                           store::StoredLock{.id = "lk_2", .did = "cam1", .definition = "{}", .created_ms = 2},
                           store::StoredLock{.id = "lk_3", .did = "cam2", .definition = "{}", .created_ms = 3}});
  actions::Run run;
  run.source = "rule";
  run.rule_id = "rule_1";
  run.occ.did = "cam1";
  rules::Action arm;
  arm.kind = "state";
  arm.state = "armed";
  N().StateAction(run, arm);
  EXPECT_TRUE(store::GetLock(*store, "lk_1").armed);
  EXPECT_TRUE(store::GetLock(*store, "lk_2").armed);
  EXPECT_FALSE(store::GetLock(*store, "lk_3").armed);

  store::DeleteLock(*store, "lk_3", clock.NowMs());
  rules::Action disarm = arm;
  disarm.state = "disarmed";
  disarm.lock_ids = {"lk_3", "lk_missing"};
  EXPECT_THROW(N().StateAction(run, disarm), Error);
  EXPECT_TRUE(store::GetLock(*store, "lk_1").armed);
  disarm.lock_ids = {"lk_2"};
  N().StateAction(run, disarm);
  EXPECT_FALSE(store::GetLock(*store, "lk_2").armed);
  EXPECT_TRUE(store::GetLock(*store, "lk_1").armed);

  store::PutZone(*store, {"rz_1", "{}", "{}", 1});
  rules::Action zone;
  zone.kind = "state";
  zone.state = "off";
  zone.zone_id = "rz_1";
  N().StateAction(run, zone);
  const json::Json o = json::Parse(store::GetZone(*store, "rz_1").runtime)["override"];
  EXPECT_EQ(o["state"], "off");
  EXPECT_EQ(o["until_ms"], clock.NowMs() + 3'600'000);
  EXPECT_EQ(o["by"], (json::Json{{"role", "rule"}, {"rule_id", "rule_1"}}));
  // A zone run names its zone through its variables.
  run.source = "zone";
  run.rule_id = "";
  run.vars["zone_id"] = "rz_1";
  zone.zone_id = "";
  zone.minutes = 5;
  N().StateAction(run, zone);
  const json::Json o2 = json::Parse(store::GetZone(*store, "rz_1").runtime)["override"];
  EXPECT_EQ(o2["until_ms"], clock.NowMs() + 300'000);
  EXPECT_TRUE(o2["by"]["rule_id"].is_null());
}

// Counts the lock incident steps.
class TickCount : public Incidents {
 public:
  void LockIncidentTick(int64_t now_ms) override {
    std::lock_guard lock(mu);
    ticks.push_back(now_ms);
  }
  void AckLockIncident(const std::string&, const std::string&, const std::string&) override {}
  json::Json OpenAlerts(const std::vector<actions::Alert>&) override { return json::Json::array(); }
  void PushLocks(const std::string&) override {}
  void SetZoneOverride(const std::string&, const json::Json&) override {}
  void AckIncident(const std::string&, const json::Json&, const std::string&) override {}
  std::mutex mu;
  std::vector<int64_t> ticks;
};

TEST_F(NotifyTest, AlertLoopDrivesBothStepsOnTheClock) {
  auto ticks = std::make_shared<TickCount>();
  incidents = ticks;
  OpenAlert("evt_0000000000000001", "rule");

  // The hub's periodic queue, as the worker runs it.
  TaskGroup tasks;
  Periodic periodic(clock, tasks);
  periodic.Every(kAlertTickEvery, kAlertTickEvery, [this](std::stop_token) { N().AlertTick(clock.NowMs()); });
  clock.WaitForSleepers(1);
  EXPECT_TRUE(ticks->ticks.empty());
  // A day later the executor's step drops the alert.
  clock.Advance(std::chrono::hours(25));
  auto ticked = [&] {
    std::lock_guard lock(ticks->mu);
    return ticks->ticks.size();
  };
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ticked() == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  {
    std::lock_guard lock(ticks->mu);
    ASSERT_EQ(ticks->ticks.size(), 1u);
    EXPECT_EQ(ticks->ticks[0], clock.NowMs());
  }
  EXPECT_FALSE(X().Alerted("evt_0000000000000001"));
  periodic.Stop();
  tasks.Stop();
  tasks.Join();
}

}  // namespace
}  // namespace tavrel::worker

namespace tavrel::worker {
namespace {

TEST(LinkedCloudTest, OneClientPerLinkUntilTheLinkChanges) {
  testkit::TempDir dir;
  const auto path = dir / "cloud.json";
  auto client = LinkedCloud(path, cloud::Identity::FromSeed(base::Bytes(32, 3)));
  EXPECT_EQ(client(), nullptr);
  cloud::SaveCloudLink(path, {"https://cloud.example/api", "w", "acct"});
  const auto first = client();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(client(), first);
  cloud::SaveCloudLink(path, {"https://other.example/api", "w", "acct"});
  const auto second = client();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  std::filesystem::remove(path);
  EXPECT_EQ(client(), nullptr);
}

class NotifyRoutesTest : public CameraApiTest {};

TEST_F(NotifyRoutesTest, TheWorkerServesTheNotificationRoutes) {
  const ApiReply alerts = Call("GET", "/v1/alerts");
  EXPECT_EQ(alerts.status, 200) << alerts.text;
  EXPECT_EQ(alerts.body, (json::Json{{"next", nullptr}, {"items", json::Json::array()}}));
  EXPECT_EQ(Call("GET", "/v1/devices/dev_x/notify-key").status, 404);
  // A share without "notify" or "alerts" never reaches the handler.
  PutMiCamera("cam1", "192.168.1.9", true);
  role_ = Role::kViewer;
  viewer_cameras_ = {"cam1"};
  EXPECT_EQ(Call("PUT", "/v1/cameras/cam1/mute").status, 403);
  EXPECT_EQ(Call("GET", "/v1/alerts").status, 403);
}

}  // namespace
}  // namespace tavrel::worker

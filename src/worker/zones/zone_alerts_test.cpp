// Zone alerts on the hub's real executor and notification hooks over a
// real store: pushes reach the fake cloud, http_post actions a python
// http.server on loopback, pins the store; and duty spells from check-ins.
#include "worker/zones/zone_alerts.h"

#include <gtest/gtest.h>

#include <mutex>

#include "rules/secrets.h"
#include "store/events.h"
#include "store/zones.h"
#include "testkit/eventually.h"
#include "testkit/log_capture.h"
#include "testkit/process.h"
#include "worker/checkin/presence_testing.h"
#include "worker/ruleset/notify_testing.h"
#include "worker/zones/zone_watcher.h"
#include "zones/zone_secrets.h"

namespace tavrel::worker {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

constexpr char kZone[] = "rzn_00000000000000a1";
constexpr char kInc[] = "inc_00000000000000b1";

// Prints "port N", then per POST one "req {json}" line with its path,
// Authorization header and body; with the argument "hang" it never answers.
constexpr char kSink[] = R"(
import json, sys, time
from http.server import BaseHTTPRequestHandler, HTTPServer
hang = len(sys.argv) > 1 and sys.argv[1] == "hang"
class Sink(BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
        seen = {"path": self.path, "auth": self.headers.get("Authorization", ""), "body": body}
        print("req " + json.dumps(seen), flush=True)
        if hang:
            time.sleep(3600)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
server = HTTPServer(("127.0.0.1", 0), Sink)
print("port %d" % server.server_address[1], flush=True)
server.serve_forever()
)";

rules::Action Act(std::string kind) { return rules::Action{.kind = std::move(kind)}; }

class ZoneAlertsTest : public testing::NotifyFixture, public ::testing::Test {
 protected:
  ZoneAlertsTest() {
    for (const char* id : {"evt_00000000000000e1", "evt_00000000000000e2"}) {
      store::PutEvent(*store, store::Event{.id = id, .kind = "person", .did = "cam1", .start_ms = clock.NowMs()});
    }
  }
  ~ZoneAlertsTest() override {
    if (alerts_) alerts_->Stop();
  }

  ZoneAlerts& A() {
    if (!alerts_) {
      alerts_ = std::make_unique<ZoneAlerts>(
          ZoneAlertsOptions{.store = store.get(),
                            .clock = &clock,
                            .data_dir = dir.path() / "data",
                            .executor = [this]() -> actions::Executor& { return X(); },
                            .camera_name = [](const std::string& did) { return did == "cam1" ? "Porch" : ""; },
                            .viewers = ctx,
                            .owner = &owner,
                            .worker_id = std::string(testing::kWorkerId)},
          [this](const std::string& id, zones::Alert alert) {
            std::lock_guard lock(mu_);
            recorded_.emplace_back(id, std::move(alert));
          });
    }
    return *alerts_;
  }
  std::vector<std::pair<std::string, zones::Alert>> Recorded() {
    std::lock_guard lock(mu_);
    return recorded_;
  }
  bool WaitRecorded(size_t n) {
    return testkit::Eventually([&] { return Recorded().size() >= n; }, 20s);
  }
  // The rule as the watcher has it: sealed into a stored definition and
  // opened again.
  zones::WatchRule Opened(const zones::WatchRule& rule) {
    zones::ZoneDef d = def_;
    d.rules = {rule};
    rules::Secrets secrets(store->ProvidersKey());
    return zones::OpenZone(kZone, zones::SealZone(kZone, d, secrets), &secrets).rules.at(0);
  }
  static zones::Incident Intrusion() {
    zones::Incident inc;
    inc.id = kInc;
    inc.zone_id = kZone;
    inc.zone = "Shed";
    inc.kind = "intrusion";
    inc.state = "alerting";
    inc.cameras = {"cam1"};
    inc.tracks = {{.row_id = "evt_00000000000000e2", .event_id = "evt_00000000000000e1", .did = "cam1"}};
    inc.rule_id = "wr_00000000000000c1";
    inc.condition = "enter";
    inc.object = "person";
    return inc;
  }
  std::vector<json::Json> Pushes() {
    std::vector<json::Json> out;
    for (const auto& r : fake_.Requests("POST", "/notify")) out.push_back(json::Parse(r.body));
    return out;
  }
  static Strings Kinds(const zones::Alert& a) {
    Strings out;
    for (const auto& r : a.results) out.push_back(r.kind);
    return out;
  }

  testing::CloudPushes cloud_{dir.path(), 5, hooks};  // the sink listens on loopback
  testkit::FakeCloud& fake_ = cloud_.fake;
  zones::ZoneDef def_ = [] {
    zones::ZoneDef d;
    d.name = "Shed";
    d.did_zones = {{.did = "cam1", .zone_id = "z1"}};
    return d;
  }();
  std::mutex mu_;
  std::vector<std::pair<std::string, zones::Alert>> recorded_;  // guarded by mu_
  std::unique_ptr<ZoneAlerts> alerts_;
};

TEST_F(ZoneAlertsTest, AFirstAlertSwitchesTheZoneAtOnceThenPushesPostsAndPinsInItsTask) {
  testkit::Child sink({"/usr/bin/python3", "-c", kSink});
  const std::string port = sink.WaitLine("port ").substr(5);
  ASSERT_EQ(PutKey(OwnerCaller(), "dev_owner", base::Bytes(32, 3)).status, 200);
  const auto viewer = Viewer("acct_v", {"cam1"}, {"alerts", "live", "notify"}, "g1");
  ASSERT_EQ(PutKey(ViewerCaller(viewer), "dev_viewer", base::Bytes(32, 4)).status, 200);

  zones::WatchRule rule;
  rule.id = "wr_00000000000000c1";
  rule.name = "Night";
  rules::Action post = Act("http_post");
  post.name = "siren";
  post.url = "http://127.0.0.1:" + port + "/hook";
  post.headers = {{"Authorization", "Bearer s3cr3t-token"}};
  post.body = R"({"people":"{{people}}","zone":"{{zone}}","label":"{{label}}"})";
  rules::Action state = Act("zone_state");
  state.state = "supervised";
  rule.actions = {Act("notify"), post, Act("pin"), state};
  rule = Opened(rule);
  ASSERT_EQ(rule.actions[1].headers.at("Authorization"), "Bearer s3cr3t-token");

  Strings switched;
  zones::Incident inc = Intrusion();  // people 0
  A().Alert(kZone, def_, rule, inc, 0, [&](const rules::Action& a) { switched.push_back(a.state); });
  // The switch happened before Alert returned; the rest comes from the task.
  EXPECT_EQ(switched, Strings{"supervised"});
  EXPECT_EQ(inc.first_alert_ms, clock.NowMs());
  EXPECT_EQ(inc.last_alert_ms, clock.NowMs());

  ASSERT_TRUE(WaitRecorded(1));
  const auto [id, alert] = Recorded().at(0);
  EXPECT_EQ(id, kInc);
  EXPECT_EQ(alert.at_ms, clock.NowMs());
  EXPECT_EQ(alert.repeat, 0);
  EXPECT_FALSE(alert.escalation);
  EXPECT_EQ(alert.accounts, Strings{"acct_v"});
  ASSERT_EQ(Kinds(alert), (Strings{"notify", "http_post", "pin", "zone_state"}));
  for (const auto& r : alert.results) EXPECT_TRUE(r.ok) << r.kind << " " << r.error;
  EXPECT_EQ(alert.results[1].name, "siren");
  EXPECT_EQ(alert.results[1].status, 200);
  EXPECT_EQ(alert.results[3], (zones::AlertResult{.kind = "zone_state", .ok = true}));
  EXPECT_TRUE(store::GetEvent(*store, "evt_00000000000000e1").pinned);
  EXPECT_TRUE(store::GetEvent(*store, "evt_00000000000000e2").pinned);

  const json::Json got = json::Parse(sink.WaitLine("req ", 20s).substr(4));
  EXPECT_EQ(got["path"], "/hook");
  EXPECT_EQ(got["auth"], "Bearer s3cr3t-token");
  EXPECT_EQ(json::Parse(std::string(got["body"])),
            (json::Json{{"people", "1"}, {"zone", "Shed"}, {"label", "person"}}));

  const auto pushes = Pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0]["category"], "zone_intrusion");
  EXPECT_EQ(pushes[0]["loc_key"], "zone.intrusion");
  EXPECT_EQ(pushes[0]["loc_args"], json::Json(Strings{"Shed", "Porch"}));
  EXPECT_EQ(pushes[0]["level"], "time_sensitive");  // a safety run
  EXPECT_TRUE(pushes[0]["per_device"].contains("dev_owner"));
  EXPECT_TRUE(pushes[0]["per_device"].contains("dev_viewer"));
  sink.Kill();
}

TEST_F(ZoneAlertsTest, ARepeatRunsNeitherPinNorStateAndAnUnwatchedAlertOnlyItsPushKinds) {
  zones::WatchRule rule;
  rules::Action state = Act("zone_state");
  state.state = "closed";
  rules::Action other_zone = Act("state");
  other_zone.state = "open";
  other_zone.zone_id = "rzn_00000000000000ff";
  rule.actions = {Act("notify"), Act("pin"), state, other_zone, Act("keep"), Act("zone_state")};
  int switched = 0;
  zones::Incident inc = Intrusion();
  inc.first_alert_ms = 5;
  A().Alert(kZone, def_, rule, inc, 2, [&](const rules::Action&) { ++switched; });
  EXPECT_EQ(inc.first_alert_ms, 5);  // only the first alert sets it
  EXPECT_EQ(inc.last_alert_ms, clock.NowMs());
  ASSERT_TRUE(WaitRecorded(1));
  EXPECT_EQ(switched, 0);
  const zones::Alert repeat = Recorded().at(0).second;
  EXPECT_EQ(repeat.repeat, 2);
  // A state action without a state only publishes, so a repeat keeps it.
  EXPECT_EQ(Kinds(repeat), (Strings{"notify", "zone_state"}));
  EXPECT_FALSE(store::GetEvent(*store, "evt_00000000000000e1").pinned);

  zones::Incident unwatched;
  unwatched.id = "inc_00000000000000b2";
  unwatched.zone_id = kZone;
  unwatched.kind = "unwatched";
  unwatched.cameras = {"cam2"};
  unwatched.did = "cam2";
  A().Alert(kZone, def_, rule, unwatched, 0, [&](const rules::Action&) { ++switched; });
  ASSERT_TRUE(WaitRecorded(2));
  EXPECT_EQ(switched, 0);
  EXPECT_EQ(Kinds(Recorded().at(1).second), Strings{"notify"});
  const auto pushes = Pushes();
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[1]["category"], "zone_unwatched");
  EXPECT_EQ(pushes[1]["loc_key"], "zone.unwatched");
  EXPECT_EQ(pushes[1]["loc_args"], json::Json(Strings{"Shed", "cam2"}));  // no name: the id
}

TEST_F(ZoneAlertsTest, TheRunOfAnIncidentDescribesItInFull) {
  struct Case {
    const char* kind;
    const char* object;
    const char* condition;
    const char* track_label;
    const char* category;
    const char* loc_key;
    const char* label;
    const char* cond;
  } cases[] = {
      {"intrusion", "person", "", "", "zone_intrusion", "zone.intrusion", "person", "enter"},
      {"intrusion", "animal", "present", "dog", "zone_intrusion", "zone.animal", "dog", "present"},
      {"intrusion", "vehicle", "line", "", "zone_intrusion", "zone.vehicle", "vehicle", "line"},
      {"intrusion", "", "count", "", "zone_intrusion", "zone.intrusion", "person", "count"},
      {"unwatched", "", "", "", "zone_unwatched", "zone.unwatched", "", ""},
  };
  for (const auto& c : cases) {
    zones::Incident inc = Intrusion();
    inc.kind = c.kind;
    inc.object = c.object;
    inc.condition = c.condition;
    inc.people = 3;
    inc.tracks.front().label = c.track_label;
    inc.tracks.push_back({.row_id = "evt_00000000000000e3", .event_id = "evt_00000000000000e1", .did = "cam1"});
    if (std::string_view(c.kind) == "unwatched") inc.tracks.clear();
    zones::WatchRule rule;
    rule.name = "Night";
    const actions::Run run = A().ZoneRun(def_, inc, &rule, 4, {"acct_a"});
    EXPECT_EQ(run.source, "zone") << c.kind;
    EXPECT_EQ(run.rule_id, kZone);
    EXPECT_EQ(run.rule_name, "Night");
    EXPECT_EQ(run.trigger, std::string("zone_") + c.kind);
    EXPECT_EQ(run.run_id, kInc);
    EXPECT_EQ(run.occ.kind, run.trigger);
    EXPECT_EQ(run.occ.event_id, kInc);
    EXPECT_EQ(run.occ.did, "cam1");
    EXPECT_EQ(run.occ.camera, "Porch");
    EXPECT_EQ(run.occ.zone, "Shed");
    EXPECT_EQ(run.occ.time_ms, clock.NowMs());
    EXPECT_EQ(run.vars, (rules::Vars{{"zone", "Shed"},
                                     {"zone_id", kZone},
                                     {"object", "Shed"},
                                     {"people", "3"},
                                     {"rule_id", "wr_00000000000000c1"},
                                     {"condition", c.cond},
                                     {"label", c.label}}))
        << c.object;
    EXPECT_EQ(run.push.category, c.category);
    EXPECT_EQ(run.push.kind, "zone");
    EXPECT_EQ(run.push.event_id, kInc);
    EXPECT_EQ(run.push.loc_key, c.loc_key) << c.object;
    EXPECT_EQ(run.push.loc_args, (Strings{"Shed", "Porch"}));
    EXPECT_TRUE(run.push.title.empty() && run.push.body.empty() && run.push.title_loc_key.empty());
    EXPECT_EQ(run.thread, std::string("zone:") + kZone);
    EXPECT_TRUE(run.safety);
    EXPECT_EQ(run.repeat, 4);
    EXPECT_EQ(run.accounts(Act("notify")), Strings{"acct_a"});
    ASSERT_TRUE(run.publish);
    EXPECT_NO_THROW(run.publish(Act("state")));
    EXPECT_FALSE(run.set_state);
    if (inc.tracks.empty()) {
      EXPECT_FALSE(run.picture) << "an incident without tracks has no picture";
      EXPECT_TRUE(run.events.empty());
    } else {
      // Distinct, each track's event then its row.
      EXPECT_EQ(run.events, (Strings{"evt_00000000000000e1", "evt_00000000000000e2", "evt_00000000000000e3"}));
      ASSERT_TRUE(run.picture);
      // The first track's event has no snapshot stored.
      EXPECT_THROW(run.picture(base::Deadline()), std::exception);
    }
  }
}

TEST_F(ZoneAlertsTest, RecipientsAreTheFirstFiftyAlertsGrantsUsableNowOnTheCameras) {
  // Grant order is by the time received, then the grant id.
  sharing::Grant late;
  for (int i = 0; i < 60; ++i) {
    char n[8];
    std::snprintf(n, sizeof n, "%02d", i);
    late = Viewer(std::string("acct_") + n, {"cam1"}, {"alerts", "live"}, std::string("g") + n);
  }
  late.id = "a0";
  late.account_id = "acct_late";
  late.schedule = "08:00-09:00/1234567";  // 22:13 UTC now
  Store(late);
  Viewer("acct_live", {"cam1"}, {"live", "notify"}, "a1");  // no "alerts"
  Viewer("acct_other", {"cam2"}, {"alerts", "live"}, "a2");
  Viewer("acct_twice", {"cam2"}, {"alerts", "live"}, "a3");
  Viewer("acct_twice", {"cam1", "cam2"}, {"alerts", "live"}, "a4");

  const Strings both = A().AlertRecipients({"cam1", "cam2"});
  ASSERT_EQ(both.size(), ZoneAlerts::kMaxRecipients);
  EXPECT_EQ(Strings(both.begin(), both.begin() + 3), (Strings{"acct_other", "acct_twice", "acct_00"}));
  EXPECT_EQ(both.back(), "acct_47");

  const Strings one = A().AlertRecipients({"cam1"});
  ASSERT_EQ(one.size(), ZoneAlerts::kMaxRecipients);
  EXPECT_EQ(one.front(), "acct_twice");
  EXPECT_EQ(one[1], "acct_00");
  EXPECT_EQ(one.back(), "acct_48");
  EXPECT_EQ(std::count(one.begin(), one.end(), "acct_late"), 0);

  // Inside its window the late grant counts, first by its id.
  clock.Set(1'700'037'000'000);  // 2023-11-15 08:30 UTC
  EXPECT_EQ(A().AlertRecipients({"cam1"}).front(), "acct_late");
  EXPECT_TRUE(A().AlertRecipients({}).empty());

  owner.PublishDevice(nullptr);  // not paired: nobody
  EXPECT_TRUE(A().AlertRecipients({"cam1"}).empty());
}

TEST_F(ZoneAlertsTest, ARuleNamesItsRecipientsAndTheStepsReachedAddTheirAccounts) {
  for (const char* a : {"acct_a", "acct_b", "acct_c"}) Viewer(a, {"cam1"}, {"alerts", "live"}, std::string("g_") + a);
  zones::WatchRule rule;
  rule.escalate = {{.after_minutes = 1, .accounts = {"acct_c"}}, {.after_minutes = 2, .accounts = {"acct_b"}}};
  EXPECT_EQ(A().RuleRecipients({"cam1"}, rule, 0), (Strings{"acct_a", "acct_b", "acct_c"}));  // null: all
  rule.recipients = Strings{};
  EXPECT_TRUE(A().RuleRecipients({"cam1"}, rule, 0).empty());
  EXPECT_EQ(A().RuleRecipients({"cam1"}, rule, 1), Strings{"acct_c"});
  rule.recipients = Strings{"acct_a", "acct_nobody"};
  EXPECT_EQ(A().RuleRecipients({"cam1"}, rule, 5), (Strings{"acct_a", "acct_b", "acct_c"}));
  EXPECT_EQ(A().RuleRecipients({"cam2"}, rule, 5), Strings{});
}

TEST_F(ZoneAlertsTest, EscalationStepsCountFromTheFirstAlertAndKeepThirtySecondsApart) {
  Viewer("acct_a", {"cam1"}, {"alerts", "live"}, "g1");
  Viewer("acct_b", {"cam1"}, {"alerts", "live"}, "g2");
  zones::WatchRule rule;
  rule.id = "wr_00000000000000c1";
  rules::Action notify = Act("notify");
  notify.level = "critical";
  rule.actions = {Act("http_post"), notify};
  rule.recipients = Strings{};
  rule.escalate = {{.after_minutes = 1, .accounts = {"acct_b", "acct_gone"}}, {.after_minutes = 1, .accounts = {}}};
  const std::vector<zones::WatchRule> rules = {rule};
  zones::Incident inc = Intrusion();
  inc.first_alert_ms = clock.NowMs();
  inc.last_alert_ms = clock.NowMs();
  inc.alerts = {zones::Alert{.at_ms = clock.NowMs()}};
  const int64_t t0 = clock.NowMs();
  int puts = 0;
  const auto put = [&](const zones::Incident& stored) {
    ++puts;
    EXPECT_EQ(stored.escalated, inc.escalated);
  };
  testkit::LogCapture logs;

  struct Step {
    int64_t at;
    bool finished;
    int64_t escalated;
  } steps[] = {
      {59'999, false, 0},                     // step 0 is due a minute after the first alert
      {60'000, false, 1},                     // fires
      {60'000, false, 1},                     // step 1 is due too, but within 30 s of step 0
      {89'999, false, 1}, {90'000, true, 2},  // fires: the last step
      {200'000, true, 2},                     // nothing left
  };
  for (const auto& s : steps) {
    clock.Set(t0 + s.at);
    EXPECT_EQ(A().Escalate(def_, rules, inc, clock.NowMs(), put), s.finished) << s.at;
    EXPECT_EQ(inc.escalated, s.escalated) << s.at;
  }
  EXPECT_EQ(puts, 2);
  EXPECT_EQ(inc.last_alert_ms, t0 + 90'000);
  EXPECT_EQ(logs.With({"incident escalated", "step=0"}).size(), 1u);
  EXPECT_EQ(logs.With({"incident escalated", "step=1"}).size(), 1u);

  ASSERT_TRUE(WaitRecorded(2));
  auto rec = Recorded();
  std::sort(rec.begin(), rec.end(),
            [](const auto& a, const auto& b) { return *a.second.escalation < *b.second.escalation; });
  // Each step pushes once to its own accounts among the alert recipients.
  EXPECT_EQ(rec[0].second.escalation, 0);
  EXPECT_EQ(rec[0].second.accounts, Strings{"acct_b"});
  EXPECT_EQ(rec[0].second.repeat, 1);  // the alerts recorded before it
  EXPECT_EQ(rec[1].second.escalation, 1);
  EXPECT_TRUE(rec[1].second.accounts.empty());
  for (const auto& [id, a] : rec) {
    EXPECT_EQ(id, kInc);
    ASSERT_EQ(Kinds(a), Strings{"notify"});
    EXPECT_TRUE(a.results[0].ok) << a.results[0].error;
  }
  const auto pushes = Pushes();
  ASSERT_EQ(pushes.size(), 2u);
  for (const auto& p : pushes) EXPECT_EQ(p["level"], "critical");  // the rule's first notify with a level
}

TEST_F(ZoneAlertsTest, EscalationIsFinishedAtOnceForIncidentsThatCannotEscalate) {
  zones::WatchRule rule;
  rule.id = "wr_00000000000000c1";
  rule.escalate = {{.after_minutes = 1}};
  struct Case {
    const char* name;
    std::function<void(zones::ZoneDef&, zones::WatchRule&, zones::Incident&)> change;
  } cases[] = {
      {"unwatched", [](auto&, auto&, auto& i) { i.kind = "unwatched"; }},
      {"acknowledged", [](auto&, auto&, auto& i) { i.ack = zones::Ack{.at_ms = 1}; }},
      {"rule gone", [](auto&, auto& r, auto&) { r.id = "wr_00000000000000c2"; }},
      {"steps taken", [](auto&, auto&, auto& i) { i.escalated = 1; }},
      {"never alerted", [](auto&, auto&, auto& i) { i.first_alert_ms = 0; }},
      {"zone disabled", [](auto& d, auto&, auto&) { d.enabled = false; }},
      {"rule disabled", [](auto&, auto& r, auto&) { r.enabled = false; }},
  };
  for (const auto& c : cases) {
    zones::ZoneDef def = def_;
    zones::WatchRule r = rule;
    zones::Incident inc = Intrusion();
    inc.first_alert_ms = clock.NowMs() - 3'600'000;
    c.change(def, r, inc);
    bool stored = false;
    EXPECT_TRUE(A().Escalate(def, {r}, inc, clock.NowMs(), [&](const zones::Incident&) { stored = true; })) << c.name;
    EXPECT_FALSE(stored) << c.name;
  }
  EXPECT_EQ(A().Running(), 0);
}

TEST_F(ZoneAlertsTest, KeepPinsTheJoiningTracksEventsWhenTheRuleHasAPin) {
  zones::WatchRule rule;
  rule.actions = {Act("notify")};
  const zones::Incident inc = Intrusion();
  zones::IncTrack entry{.row_id = "evt_00000000000000e2", .event_id = "evt_00000000000000e2", .did = "cam1"};
  A().Keep(def_, rule, inc, entry);
  EXPECT_EQ(A().Running(), 0);  // no pin: no run
  rule.actions.push_back(Act("pin"));
  A().Keep(def_, rule, inc, entry);
  ASSERT_TRUE(testkit::Eventually([&] { return store::GetEvent(*store, "evt_00000000000000e2").pinned; }));
  EXPECT_FALSE(store::GetEvent(*store, "evt_00000000000000e1").pinned);  // only the new entry's
  EXPECT_TRUE(Recorded().empty());
  EXPECT_TRUE(Pushes().empty());
}

TEST_F(ZoneAlertsTest, StopEndsAndJoinsRunningAlertsAndLaterOnesStartNone) {
  testkit::Child sink({"/usr/bin/python3", "-c", kSink, "hang"});
  const std::string port = sink.WaitLine("port ").substr(5);
  zones::WatchRule rule;
  rules::Action post = Act("http_post");
  post.url = "http://127.0.0.1:" + port + "/hook";
  post.timeout_seconds = 10;
  rule.actions = {post};
  zones::Incident inc = Intrusion();
  A().Alert(kZone, def_, rule, inc, 0, [](const rules::Action&) {});
  sink.WaitLine("req ", 20s);  // the post is in flight
  EXPECT_EQ(A().Running(), 1);

  A().Stop();
  // Joined: its record is in before Stop returns.
  EXPECT_EQ(A().Running(), 0);
  ASSERT_EQ(Recorded().size(), 1u);
  EXPECT_FALSE(Recorded()[0].second.results.at(0).ok);

  A().Alert(kZone, def_, rule, inc, 1, [](const rules::Action&) {});
  A().Keep(def_, zones::WatchRule{.actions = {Act("pin")}}, inc, inc.tracks.front());
  EXPECT_EQ(A().Running(), 0);
  EXPECT_EQ(Recorded().size(), 1u);
  sink.Kill();
}

// The watcher side: records land in the live incident, and duty spells.
class ZoneWatcherAlertsTest : public testing::NotifyFixture, public ::testing::Test {
 protected:
  ZoneWatcherAlertsTest() {
    clock.Set(kEight);
    watcher_ = std::make_unique<ZoneWatcher>(
        ZoneWatcherOptions{.store = store.get(),
                           .clock = &clock,
                           .zone = base::Zone::Named("UTC"),
                           .secrets = [this]() -> const rules::Secrets& { return secrets_; },
                           .hub = [this]() -> EventHub* { return &hub_; }});
  }
  ~ZoneWatcherAlertsTest() override { watcher_->Stop(); }

  void PutDef(const std::string& id, const zones::ZoneDef& def) {
    store::PutZone(*store, {id, zones::SealZone(id, def, secrets_), "{}", clock.NowMs()});
  }
  std::vector<zones::Duty> Duty(const std::string& id) {
    return zones::DecodeRuntime(store::GetZone(*store, id).runtime).duty;
  }
  // "state|source" of the zone's announcements so far.
  Strings Said(const std::string& id) {
    Strings out;
    for (const auto& [ev, op] : hub_.got) {
      if (ev.value("type", "") == "restricted_zone" && ev.value("id", "") == id) {
        out.push_back(ev.value("state", "") + "|" + ev.value("source", ""));
      }
    }
    return out;
  }

  // 2026-03-10T08:00:00Z.
  static constexpr int64_t kEight = 1'773'129'600'000;
  rules::Secrets secrets_{std::vector<uint8_t>(32, 7)};
  testing::RecordingHub hub_;
  std::unique_ptr<ZoneWatcher> watcher_;
};

TEST_F(ZoneWatcherAlertsTest, TheTwoHundredAndFirstAlertKeepsTheFirst) {
  PutDef(kZone, zones::ZoneDef{.name = "Shed", .did_zones = {{.did = "cam1", .zone_id = "z1"}}});
  zones::Incident inc;
  inc.id = kInc;
  inc.zone_id = kZone;
  inc.kind = "intrusion";
  inc.state = "alerting";
  inc.start_ms = clock.NowMs();
  ASSERT_TRUE(watcher_->OpenIntrusion(inc));
  for (int64_t i = 0; i <= 200; ++i) watcher_->RecordAlert(kInc, zones::Alert{.at_ms = 1000 + i, .repeat = i});
  const zones::Incident stored = zones::DecodeIncident(store::GetIncident(*store, kInc));
  ASSERT_EQ(stored.alerts.size(), zones::kMaxIncidentAlerts);
  EXPECT_EQ(stored.alerts.front().at_ms, 1000);
  EXPECT_EQ(stored.alerts[1].at_ms, 1002);  // the second oldest went
  EXPECT_EQ(stored.alerts.back().at_ms, 1200);
  EXPECT_EQ(watcher_->Incident(kInc).alerts.size(), zones::kMaxIncidentAlerts);
  // An incident gone from memory and store loses its record silently.
  EXPECT_NO_THROW(watcher_->RecordAlert("inc_00000000000000ff", zones::Alert{}));
}

TEST_F(ZoneWatcherAlertsTest, CheckinsAtDutyPointsStartAndEndSpells) {
  constexpr char kP1[] = "cpt_0000000000000001", kP2[] = "cpt_0000000000000002";
  constexpr char kOne[] = "rzn_0000000000000001", kTwo[] = "rzn_0000000000000002";
  zones::ZoneDef one{.name = "One", .duty_point_ids = {kP1, kP2}};
  zones::ZoneDef two{
      .name = "Two", .duty_point_ids = {kP1}, .duty_methods = {"gesture", "manual", "zone"}, .duty_max_minutes = 60};
  PutDef(kOne, one);
  PutDef(kTwo, two);
  watcher_->Load();
  testkit::LogCapture logs;
  constexpr int64_t kMin = 60'000;

  struct Case {
    const char* name;
    const char* kind;
    const char* person_id;
    const char* person_key;
    const char* point;
    const char* method;
    const char* source;
    int64_t at;
    // "person@point+since" per entry, since in minutes after 08:00.
    Strings one;
    Strings two;
  } cases[] = {
      {"seen changes nothing", "seen", "ann", "ann", kP1, "gesture", "auto", 0, {}, {}},
      {"a method the zone does not take", "in", "ann", "ann", kP1, "zone", "auto", 0, {}, {"ann@1+0"}},
      {"in", "in", "ann", "ann", kP1, "gesture", "auto", 0, {"ann@1+0"}, {"ann@1+0"}},
      {"in at another point replaces", "in", "ann", "ann", kP2, "manual", "manual", 30, {"ann@2+30"}, {"ann@1+0"}},
      {"out of someone not on duty", "out", "bob", "bob", kP1, "gesture", "auto", 40, {"ann@2+30"}, {"ann@1+0"}},
      {"a deleted person by key",
       "in",
       "",
       "anon_1",
       kP1,
       "",
       "manual",
       50,
       {"ann@2+30", "anon_1@1+50"},
       {"ann@1+0", "anon_1@1+50"}},
      {"no method, auto: zone",
       "in",
       "carl",
       "carl",
       kP1,
       "",
       "auto",
       55,
       {"ann@2+30", "anon_1@1+50"},
       {"ann@1+0", "anon_1@1+50", "carl@1+55"}},
      {"out ends it wherever it began",
       "out",
       "ann",
       "ann",
       kP1,
       "gesture",
       "auto",
       70,
       {"anon_1@1+50"},
       {"anon_1@1+50", "carl@1+55"}},
  };
  const auto text = [&](const std::vector<zones::Duty>& duty, int64_t max_minutes) {
    Strings out;
    for (const auto& d : duty) {
      const int64_t since = (d.since_ms - kEight) / kMin;
      EXPECT_EQ(d.until_ms, d.since_ms + max_minutes * kMin) << d.person_id;
      out.push_back(d.person_id + "@" + d.point_id.substr(d.point_id.size() - 1) + "+" + std::to_string(since));
    }
    return out;
  };
  int n = 0;
  for (const auto& c : cases) {
    // Written a while after the fact: the spell counts from the check-in.
    clock.Set(kEight + c.at * kMin + 5 * kMin);
    store::Checkin in{.id = "chk_" + std::to_string(++n),
                      .person_id = c.person_id,
                      .person_key = c.person_key,
                      .point_id = c.point,
                      .kind = c.kind,
                      .at_ms = kEight + c.at * kMin,
                      .source = c.source,
                      .method = c.method};
    watcher_->Checkin(FinalCheckin{.c = in, .p = checkin::Point{.id = c.point}});
    EXPECT_EQ(text(Duty(kOne), 480), c.one) << c.name;
    EXPECT_EQ(text(Duty(kTwo), 60), c.two) << c.name;
  }
  EXPECT_EQ(Duty(kOne)[0].checkin_id, "chk_6");
  // The first spell made the closed zones supervised at once.
  ASSERT_FALSE(Said(kOne).empty());
  EXPECT_EQ(Said(kOne).front(), "supervised|duty");
  EXPECT_EQ(Said(kTwo).front(), "supervised|duty");
  EXPECT_EQ(logs.With({"restricted zone duty", kOne, "checkin=out", "on_duty=1"}).size(), 2u);
  EXPECT_EQ(logs.With({"restricted zone duty", kTwo, "checkin=seen"}).size(), 0u);

  // A runtime the store refuses: logged, and the spell holds in memory.
  store::DeleteZone(*store, kTwo);
  clock.Set(kEight + 100 * kMin);
  const auto check = [&](const char* id, const char* person, const char* kind) {
    watcher_->Checkin(FinalCheckin{
        .c = {.id = id, .person_id = person, .point_id = kP1, .kind = kind, .at_ms = clock.NowMs(), .method = "zone"},
        .p = checkin::Point{.id = kP1}});
  };
  check("chk_x", "dan", "in");
  EXPECT_EQ(logs.With({"zone duty not stored", kTwo}).size(), 1u);
  hub_.got.clear();
  check("chk_y", "anon_1", "out");
  check("chk_z", "carl", "out");
  EXPECT_EQ(Said(kTwo), Strings{}) << "dan is still on duty in memory";
  check("chk_w", "dan", "out");
  EXPECT_EQ(Said(kTwo), Strings{"closed|schedule"});
}

}  // namespace
}  // namespace tavrel::worker

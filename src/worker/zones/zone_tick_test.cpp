#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "base/log.h"
#include "rules/secrets.h"
#include "store/notifications.h"
#include "store/test_fixture.h"
#include "store/zones.h"
#include "testkit/error_text.h"
#include "testkit/eventually.h"
#include "testkit/log_capture.h"
#include "worker/checkin/presence_testing.h"
#include "worker/hub/periodic.h"
#include "worker/hub/task_group.h"
#include "worker/ruleset/incidents.h"
#include "worker/zones/zone_watcher.h"
#include "worker/zones/zone_watcher_testing.h"
#include "zones/track_zones.h"
#include "zones/zone_secrets.h"

namespace tavrel::worker {

struct ZoneTickSeam {
  static size_t Tracks(ZoneWatcher& w) {
    std::lock_guard lock(w.mu_);
    return w.tracks_.size();
  }
};

namespace {

using testkit::ErrorText;
using testkit::Eventually;

constexpr char kZone[] = "rzn_00000000000000b1";
constexpr char kInc[] = "inc_00000000000000b1";
// 2026-03-10T10:00:00Z, a Tuesday.
constexpr int64_t kT = 1'773'136'800'000;
constexpr int64_t kDay = 86'400'000;

const std::vector<uint8_t> kKey(32, 7);

using testing::PeopleRule;
using testing::ShedDef;

zones::IncTrack Track(const std::string& row, const std::string& did, int64_t last_in, bool exempt = false) {
  return {
      .row_id = row, .event_id = row, .did = did, .entered_ms = kT - 10'000, .last_in_ms = last_in, .exempt = exempt};
}

ZoneIncident Intrusion(const std::string& rule_id, std::vector<zones::IncTrack> tracks, int64_t start = kT - 10'000) {
  ZoneIncident i = testing::ShedIntrusion(kInc, kZone, rule_id, start);
  i.people = 1;
  i.tracks = std::move(tracks);
  return i;
}

class ZoneTickTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    clock_.Set(kT);
    regions_["z1"] = zones::Region(zones::TrackZone{.id = "z1", .polygon = {{0, 0}, {0.5, 0}, {0.5, 1}, {0, 1}}});
    watcher_ = std::make_unique<ZoneWatcher>(
        ZoneWatcherOptions{.store = store_.get(),
                           .clock = &clock_,
                           .zone = base::Zone::Named("UTC"),
                           .secrets = [this]() -> const rules::Secrets& { return secrets_; },
                           .hub = [this]() -> EventHub* { return &hub_; },
                           .watch =
                               [this](const zones::Binding& b) {
                                 ++watch_calls_;
                                 auto it = watch_.find(b.did + "|" + b.zone_id);
                                 return it == watch_.end() ? std::string("watched") : it->second;
                               },
                           .offline =
                               [this](const std::string& did) {
                                 auto it = offline_.find(did);
                                 return it == offline_.end() ? std::string() : it->second;
                               }});
  }
  void TearDown() override {
    watcher_->Stop();
    watcher_.reset();
    StoreTest::TearDown();
  }

  void PutDef(const zones::ZoneDef& def, std::string runtime = "{}") {
    store::PutZone(*store_, {kZone, zones::SealZone(kZone, def, secrets_), std::move(runtime), kT - 1000});
  }
  void TickAt(int64_t at) {
    clock_.Set(at);
    watcher_->Tick();
  }
  zones::Incident Stored(const std::string& id) { return zones::DecodeIncident(store::GetIncident(*store_, id)); }
  // The changes published for the incident, in order.
  std::vector<std::string> Ops(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& [ev, op] : hub_.got) {
      if (ev.value("id", "") == id) out.push_back(op);
    }
    return out;
  }
  std::vector<zones::Incident> ZoneIncidents(std::string_view kind) {
    store::IncidentFilter f;
    f.from_ms = 0;
    f.to_ms = kT + 400 * kDay;
    std::vector<zones::Incident> out;
    for (const auto& row : store::Incidents(*store_, f)) {
      zones::Incident inc = zones::DecodeIncident(row);
      if (inc.kind == kind) out.push_back(std::move(inc));
    }
    return out;
  }

  // One update of each track at one point inside c1's zone, at now.
  void Inside(const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
      watcher_->Track({.event_id = key,
                       .did = "c1",
                       .kind = "person_unknown",
                       .label = "person",
                       .points = {{.ts_ms = clock_.NowMs(), .x = 0.25f, .y = 0.5f}}},
                      regions_);
    }
  }
  // A second of the loop: the tracks' updates, the tick, the clock on.
  void Second(const std::vector<std::string>& keys) {
    Inside(keys);
    watcher_->Tick();
    clock_.Advance(base::Millis(1000));
  }

  zones::Regions regions_;
  rules::Secrets secrets_{kKey};
  base::FakeClock clock_;
  testing::RecordingHub hub_;
  std::map<std::string, std::string> watch_;    // did|zone -> answer
  std::map<std::string, std::string> offline_;  // did -> open offline event
  int watch_calls_ = 0;
  std::unique_ptr<ZoneWatcher> watcher_;
};

TEST_F(ZoneTickTest, TheFirstTickPrunesForTheWholeHubAndTheNextAnHourLater) {
  testkit::LogCapture logs;
  const auto old_zone_incident = [&](const std::string& id, int64_t closed) {
    ZoneIncident i = Intrusion("", {});
    i.id = id;
    i.state = "ended";
    i.start_ms = closed - 1000;
    i.end_ms = closed;
    store::PutIncident(*store_, zones::IncidentRow(i));
  };
  old_zone_incident("inc_00000000000000a1", kT - 401 * kDay);
  old_zone_incident("inc_00000000000000a2", kT - 399 * kDay);
  store::AddNotification(*store_, {.loc_key = "x", .sent_ms = kT - 401 * kDay});
  store::AddNotification(*store_, {.loc_key = "x", .sent_ms = kT - 399 * kDay});
  Exec("INSERT INTO locks (id, did, definition, created_ms, deleted_ms) VALUES ('lock_gone', 'c1', '{}', 1, 2)");
  Exec("INSERT INTO locks (id, did, definition, created_ms) VALUES ('lock_live', 'c1', '{}', 1)");
  Exec(
      "INSERT INTO incidents (id, subject_kind, lock_id, state, opened_ms, closed_ms) "
      "VALUES ('inc_l1', 'lock', 'lock_live', 'closed', 1, ?)",
      kT - 3'600'001);
  Exec(
      "INSERT INTO incidents (id, subject_kind, lock_id, state, opened_ms, closed_ms) "
      "VALUES ('inc_l2', 'lock', 'lock_live', 'closed', 1, ?)",
      kT - 3'000'000);

  watcher_->Tick();
  EXPECT_EQ(Int("SELECT count(*) FROM incidents WHERE id = 'inc_00000000000000a1'"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM incidents WHERE id = 'inc_00000000000000a2'"), 1);
  EXPECT_EQ(Int("SELECT count(*) FROM notifications"), 1);
  EXPECT_EQ(Int("SELECT count(*) FROM locks"), 1);
  EXPECT_EQ(Text("SELECT group_concat(id) FROM incidents WHERE subject_kind = 'lock'"), "inc_l2");
  EXPECT_EQ(logs.With({"old incidents pruned", "count=1"}).size(), 1u);
  EXPECT_EQ(logs.With({"deleted locks purged", "count=1"}).size(), 1u);

  // inc_l2 is older than an hour from here on, but the next prune waits.
  TickAt(kT + 3'599'999);
  EXPECT_EQ(Int("SELECT count(*) FROM incidents WHERE id = 'inc_l2'"), 1);
  TickAt(kT + 3'600'000);
  EXPECT_EQ(Int("SELECT count(*) FROM incidents WHERE id = 'inc_l2'"), 0);
  // Nothing deleted: nothing logged.
  EXPECT_EQ(logs.With({"old incidents pruned"}).size(), 1u);
}

TEST_F(ZoneTickTest, AnIntrusionEndsAtTheLastTimeInsideAfterItsQuietSpell) {
  struct Case {
    const char* name;
    std::string_view kind;
    std::vector<zones::IncTrack> tracks;
    int64_t still_open_at;  // after the latest last_in
    int64_t ended_at;
  };
  const std::vector<Case> cases = {
      {"someone left", zones::kEnter, {Track("evt_a", "c1", kT - 5000), Track("evt_b", "c1", kT)}, 29'999, 30'000},
      // An exempt track's later time does not keep the others' incident open.
      {"exempt later",
       zones::kEnter,
       {Track("evt_a", "c1", kT), Track("evt_b", "c1", kT + 20'000, true)},
       29'999,
       30'000},
      {"only exempt left", zones::kPresent, {Track("evt_a", "c1", kT, true)}, 2'999, 3'000},
      {"exit", zones::kExit, {Track("evt_a", "c1", kT)}, 29'999, 30'000},
      {"line", zones::kLineKind, {Track("evt_a", "c1", kT)}, 29'999, 30'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_.got.clear();
    clock_.Set(kT);
    PutDef(ShedDef({"c1"}, {PeopleRule("wr_0000000000000001", c.kind)}));
    watcher_->ZoneChanged(kZone);
    ASSERT_TRUE(watcher_->OpenIntrusion(Intrusion("wr_0000000000000001", c.tracks)));
    TickAt(kT + c.still_open_at);
    EXPECT_EQ(Stored(kInc).state, "alerting");
    TickAt(kT + c.ended_at);
    const zones::Incident got = Stored(kInc);
    EXPECT_EQ(got.state, "ended");
    EXPECT_EQ(got.end_ms, kT);
    EXPECT_EQ(got.next_alert_ms, 0);
    EXPECT_EQ(Ops(kInc), (std::vector<std::string>{"new", "end"}));
    EXPECT_EQ(watcher_->ZoneLive(kZone).incident_id, "");
  }
}

TEST_F(ZoneTickTest, ThePeopleCountIsThePeakOfOneCameraAndNeverFalls) {
  PutDef(ShedDef({"c1", "c2"}, {PeopleRule("wr_0000000000000001"), PeopleRule("wr_0000000000000002", zones::kExit)}));
  watcher_->ZoneChanged(kZone);
  // Two on c1 and one on c2 inside now; one on c1 too long ago, one exempt.
  std::vector<zones::IncTrack> tracks = {Track("evt_a", "c1", kT), Track("evt_b", "c1", kT - 3000),
                                         Track("evt_c", "c2", kT), Track("evt_d", "c1", kT - 3001),
                                         Track("evt_e", "c1", kT, true)};
  ASSERT_TRUE(watcher_->OpenIntrusion(Intrusion("wr_0000000000000001", tracks)));
  ZoneIncident exit = Intrusion("wr_0000000000000002", tracks);
  exit.id = "inc_00000000000000b2";
  ASSERT_TRUE(watcher_->OpenIntrusion(exit));

  watcher_->Tick();
  EXPECT_EQ(Stored(kInc).people, 2);
  EXPECT_EQ(Ops(kInc), (std::vector<std::string>{"new", "update"}));
  EXPECT_EQ(Stored(exit.id).people, 1);  // exit and line rules never count
  EXPECT_EQ(Ops(exit.id), (std::vector<std::string>{"new"}));

  TickAt(kT + 1000);  // one of c1 has gone out of the window
  EXPECT_EQ(Stored(kInc).people, 2);
  EXPECT_EQ(Ops(kInc), (std::vector<std::string>{"new", "update"}));
}

TEST_F(ZoneTickTest, AnIncidentOfADeletedRuleEndsAtTheTick) {
  PutDef(ShedDef({"c1"}, {PeopleRule("wr_0000000000000001")}));
  watcher_->ZoneChanged(kZone);
  ASSERT_TRUE(watcher_->OpenIntrusion(Intrusion("wr_00000000000000ff", {Track("evt_a", "c1", kT)})));
  TickAt(kT + 1000);
  EXPECT_EQ(Stored(kInc).state, "ended");
  EXPECT_EQ(Stored(kInc).end_ms, kT + 1000);
  // The rule id is free again.
  EXPECT_TRUE(watcher_->OpenIntrusion(Intrusion("wr_00000000000000ff", {})));
}

TEST_F(ZoneTickTest, ACountBelowItsCountForThirtySecondsEnds) {
  zones::WatchRule count = PeopleRule("wr_0000000000000001", zones::kCount);
  count.condition.count = 2;
  PutDef(ShedDef({"c1"}, {count}));
  watcher_->ZoneChanged(kZone);
  ASSERT_TRUE(watcher_->OpenIntrusion(Intrusion("wr_0000000000000001", {Track("evt_a", "c1", kT + 60'000)})));
  // Nobody counts as inside: below from the first tick on, whatever the
  // tracks' own times.
  TickAt(kT + 1000);
  TickAt(kT + 30'999);
  EXPECT_EQ(Stored(kInc).state, "alerting");
  TickAt(kT + 31'000);
  EXPECT_EQ(Stored(kInc).state, "ended");
  EXPECT_EQ(Stored(kInc).end_ms, kT + 1000);
}

// Alerted at kT, as the first alert of an intrusion leaves it.
ZoneIncident Alerted(const std::string& rule_id) {
  ZoneIncident i = Intrusion(rule_id, {Track("evt_a", "c1", kT + 3'600'000)});
  i.first_alert_ms = kT;
  i.last_alert_ms = kT;
  return i;
}

TEST_F(ZoneTickTest, AnAlertingIntrusionRepeatsEveryRepeatSecondsUntilAcknowledged) {
  zones::WatchRule rule = PeopleRule("wr_0000000000000001");
  rule.repeat_seconds = 60;
  PutDef(ShedDef({"c1"}, {rule}));
  watcher_->ZoneChanged(kZone);
  ASSERT_TRUE(watcher_->OpenIntrusion(Alerted(rule.id)));
  TickAt(kT + 59'999);
  EXPECT_EQ(Stored(kInc).next_alert_ms, kT + 60'000);
  EXPECT_EQ(Stored(kInc).last_alert_ms, kT);
  TickAt(kT + 60'000);
  EXPECT_EQ(Stored(kInc).last_alert_ms, kT + 60'000);
  EXPECT_EQ(Stored(kInc).next_alert_ms, kT + 120'000);
  EXPECT_EQ(Stored(kInc).first_alert_ms, kT);  // a repeat, not a first alert

  watcher_->AckIncident(kInc, {{"role", "owner"}}, "");
  TickAt(kT + 200'000);
  EXPECT_EQ(Stored(kInc).next_alert_ms, 0);
  EXPECT_EQ(Stored(kInc).last_alert_ms, kT + 60'000);
}

TEST_F(ZoneTickTest, AnIntrusionNeverRepeatsWhileTheZoneIsOpen) {
  zones::WatchRule rule = PeopleRule("wr_0000000000000001");  // watches while closed
  rule.repeat_seconds = 60;
  PutDef(ShedDef({"c1"}, {rule}));
  watcher_->ZoneChanged(kZone);
  ASSERT_TRUE(watcher_->OpenIntrusion(Alerted(rule.id)));
  TickAt(kT + 60'000);
  ASSERT_EQ(Stored(kInc).last_alert_ms, kT + 60'000) << "repeats while closed";
  // Opened by hand with someone still inside: nine minutes without a repeat.
  watcher_->SetZoneOverride(kZone, zones::Override{.state = "open", .at_ms = kT + 61'000, .by = {{"role", "owner"}}});
  for (int64_t at = kT + 90'000; at <= kT + 600'000; at += 30'000) TickAt(at);
  EXPECT_EQ(Stored(kInc).last_alert_ms, kT + 60'000);
  EXPECT_EQ(Stored(kInc).next_alert_ms, 0);
  // Closed again, the rule watches and the intrusion repeats.
  watcher_->SetZoneOverride(kZone, std::nullopt);
  TickAt(kT + 630'000);
  EXPECT_EQ(Stored(kInc).last_alert_ms, kT + 630'000);
}

TEST_F(ZoneTickTest, ARepeatWaitsThirtySecondsAfterAnEscalationStep) {
  zones::WatchRule rule = PeopleRule("wr_0000000000000001");
  rule.repeat_seconds = 30;
  rule.escalate = {{.after_minutes = 1}, {.after_minutes = 5}};
  PutDef(ShedDef({"c1"}, {rule}));
  watcher_->ZoneChanged(kZone);
  ASSERT_TRUE(watcher_->OpenIntrusion(Alerted(rule.id)));
  TickAt(kT + 30'000);  // a repeat
  EXPECT_EQ(Stored(kInc).last_alert_ms, kT + 30'000);
  TickAt(kT + 60'000);  // the step is due, and so would the repeat be
  zones::Incident got = Stored(kInc);
  EXPECT_EQ(got.escalated, 1);
  EXPECT_EQ(got.last_alert_ms, kT + 60'000);
  EXPECT_EQ(got.next_alert_ms, kT + 90'000);
  TickAt(kT + 89'999);
  EXPECT_EQ(Stored(kInc).last_alert_ms, kT + 60'000);
  TickAt(kT + 90'000);
  EXPECT_EQ(Stored(kInc).last_alert_ms, kT + 90'000);
}

TEST_F(ZoneTickTest, AnIntrusionEndedUnacknowledgedKeepsEscalatingButNeverRepeats) {
  zones::WatchRule rule = PeopleRule("wr_0000000000000001");
  rule.repeat_seconds = 30;
  rule.escalate = {{.after_minutes = 2}};
  PutDef(ShedDef({"c1"}, {rule}));
  watcher_->ZoneChanged(kZone);
  ZoneIncident inc = Alerted(rule.id);
  inc.tracks[0].last_in_ms = kT;
  ASSERT_TRUE(watcher_->OpenIntrusion(inc));
  TickAt(kT + 30'000);  // ends at the repeat's time: no repeat
  zones::Incident got = Stored(kInc);
  EXPECT_EQ(got.state, "ended");
  EXPECT_EQ(got.last_alert_ms, kT);
  EXPECT_EQ(got.next_alert_ms, 0);
  TickAt(kT + 119'999);
  EXPECT_EQ(Stored(kInc).escalated, 0);
  TickAt(kT + 120'000);
  got = Stored(kInc);
  EXPECT_EQ(got.escalated, 1);
  EXPECT_EQ(got.state, "ended");
  EXPECT_EQ(got.next_alert_ms, 0);
  // Its one step fired: no longer held.
  TickAt(kT + 600'000);
  EXPECT_EQ(Stored(kInc).last_alert_ms, kT + 120'000);
}

TEST_F(ZoneTickTest, ACountThatRecoversWithinThirtySecondsStartsItsSpellAnew) {
  zones::WatchRule count = PeopleRule("wr_0000000000000001", zones::kCount);
  count.condition.count = 2;
  count.schedule.mode = "always";
  PutDef(ShedDef({"c1"}, {count}));
  watcher_->ZoneChanged(kZone);
  for (int i = 0; i < 4; ++i) Second({"evt_a", "evt_b"});
  auto open = ZoneIncidents("intrusion");
  ASSERT_EQ(open.size(), 1u);
  const std::string id = open[0].id;
  // evt_b is away for 10 s (below from its last point + 4 s), back for 3 s,
  // then away for good.
  for (int i = 0; i < 10; ++i) Second({"evt_a"});
  for (int i = 0; i < 3; ++i) Second({"evt_a", "evt_b"});
  const int64_t below = clock_.NowMs() - 1000 + 4000;
  while (clock_.NowMs() <= below + 29'000) Second({"evt_a"});
  EXPECT_EQ(Stored(id).state, "alerting");
  Second({"evt_a"});
  EXPECT_EQ(Stored(id).state, "ended");
  EXPECT_EQ(Stored(id).end_ms, below);
}

TEST_F(ZoneTickTest, ARulesOwnSwitchRunsOutAfterItsMinutesOrAnHour) {
  struct Case {
    const char* name;
    std::string rule_id;  // empty: the zone's default rule
    int64_t minutes;
    int64_t lasts_ms;
  };
  const std::vector<Case> cases = {
      {"a rule without minutes", "wr_0000000000000001", 0, 3'600'000},
      {"the default rule", "", 5, 300'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::LogCapture logs;
    const rules::Action own{.kind = "zone_state", .state = "open", .minutes = c.minutes};
    zones::ZoneDef def = ShedDef({"c1"});
    if (c.rule_id.empty()) {
      def.actions = {rules::Action{.kind = "notify"}, own};
    } else {
      zones::WatchRule rule = PeopleRule(c.rule_id);
      rule.actions.push_back(own);
      def.rules = {rule};
    }
    PutDef(def);
    watcher_->ZoneChanged(kZone);
    // Three points inside: the track enters and its first alert switches.
    const std::string key = "evt_" + std::to_string(clock_.NowMs());
    for (int i = 0; i < 3; ++i) {
      Inside({key});
      clock_.Advance(base::Millis(1000));
    }
    const zones::Runtime rt = zones::DecodeRuntime(store::GetZone(*store_, kZone).runtime);
    ASSERT_TRUE(rt.override.has_value());
    const int64_t at = rt.override->at_ms;
    EXPECT_EQ(rt.override->state, "open");
    EXPECT_EQ(rt.override->until_ms, at + c.lasts_ms);
    zones::Actor by = {{"role", "rule"}};
    if (!c.rule_id.empty()) by["rule_id"] = c.rule_id;
    EXPECT_EQ(rt.override->by, by);
    EXPECT_EQ(logs.With({"restricted zone switched by a rule", "state=open"}).size(), 1u);
    TickAt(at + c.lasts_ms - 1);
    EXPECT_TRUE(zones::DecodeRuntime(store::GetZone(*store_, kZone).runtime).override.has_value());
    TickAt(at + c.lasts_ms);
    EXPECT_FALSE(zones::DecodeRuntime(store::GetZone(*store_, kZone).runtime).override.has_value());
  }
}

TEST_F(ZoneTickTest, ATrackNotSeenForMoreThanTwoMinutesIsForgotten) {
  PutDef(ShedDef({"c1"}, {PeopleRule("wr_0000000000000001")}));
  watcher_->ZoneChanged(kZone);
  Inside({"evt_a"});
  clock_.Advance(base::Millis(10'000));
  Inside({"evt_b"});
  ASSERT_EQ(ZoneTickSeam::Tracks(*watcher_), 2u);
  TickAt(kT + 120'000);
  EXPECT_EQ(ZoneTickSeam::Tracks(*watcher_), 2u);
  TickAt(kT + 120'001);
  EXPECT_EQ(ZoneTickSeam::Tracks(*watcher_), 1u);
  TickAt(kT + 130'001);
  EXPECT_EQ(ZoneTickSeam::Tracks(*watcher_), 0u);
}

TEST_F(ZoneTickTest, ManualSwitchesAndDutySpellsRunOutAndAreAnnounced) {
  const std::string runtime = zones::RuntimeText(
      {.override =
           zones::Override{.state = "open", .until_ms = kT + 2000, .at_ms = kT - 1000, .by = {{"role", "owner"}}},
       .duty = {{.person_id = "per_1", .since_ms = kT - 1000, .until_ms = kT + 5000},
                {.person_id = "per_2", .since_ms = kT - 1000, .until_ms = kT + 9000}}});
  PutDef(ShedDef({"c1"}), runtime);
  watcher_->ZoneChanged(kZone);
  const auto stored = [&] { return zones::DecodeRuntime(store::GetZone(*store_, kZone).runtime); };
  const auto states = [&] {
    std::vector<std::string> out;
    for (const auto& [ev, op] : hub_.got) {
      if (ev.value("type", "") == "restricted_zone")
        out.push_back(ev["state"].get<std::string>() + "/" + ev["source"].get<std::string>());
    }
    return out;
  };
  TickAt(kT + 1999);
  EXPECT_TRUE(stored().override.has_value());
  TickAt(kT + 2000);
  EXPECT_FALSE(stored().override.has_value());
  EXPECT_EQ(stored().duty.size(), 2u);
  TickAt(kT + 5000);
  EXPECT_EQ(stored().duty.size(), 1u);
  TickAt(kT + 9000);
  EXPECT_TRUE(stored().duty.empty());
  EXPECT_EQ(states(), (std::vector<std::string>{"supervised/duty", "closed/schedule"}));

  // A switch without an end never runs out.
  watcher_->SetZoneOverride(kZone, zones::Override{.state = "open", .at_ms = kT});
  TickAt(kT + 365 * kDay);
  EXPECT_TRUE(stored().override.has_value());
}

TEST_F(ZoneTickTest, AnOfflineCameraOfAClosedZoneOpensAnUnwatchedIncidentAtOnce) {
  testkit::LogCapture logs;
  PutDef(ShedDef({"c1", "c2"}));
  watcher_->ZoneChanged(kZone);
  watch_["c1|z1"] = "offline";
  offline_["c1"] = "evt_0000000000000off";
  TickAt(kT + 1000);
  auto got = ZoneIncidents("unwatched");
  ASSERT_EQ(got.size(), 1u);
  const zones::Incident inc = got[0];
  EXPECT_EQ(inc.state, "alerting");
  EXPECT_EQ(inc.start_ms, kT + 1000);
  EXPECT_EQ(inc.did, "c1");
  EXPECT_EQ(inc.cameras, std::vector<std::string>{"c1"});
  EXPECT_EQ(inc.reason, "offline");
  EXPECT_EQ(inc.offline_event_id, "evt_0000000000000off");
  EXPECT_TRUE(inc.tracks.empty());
  EXPECT_TRUE(zones::ValidIncidentID(inc.id));
  EXPECT_EQ(Ops(inc.id), std::vector<std::string>{"new"});
  EXPECT_EQ(logs.With({"restricted zone unwatched", "reason=offline", "did=c1"}).size(), 1u);
  EXPECT_EQ(watcher_->Incident(inc.id).first_alert_ms, kT + 1000);  // alerted as it opened

  // Offline turning disabled keeps the one incident; watched again ends it.
  watch_["c1|z1"] = "disabled";
  TickAt(kT + 2000);
  TickAt(kT + 70'000);
  EXPECT_EQ(ZoneIncidents("unwatched").size(), 1u);
  watch_.erase("c1|z1");
  TickAt(kT + 71'000);
  EXPECT_EQ(Stored(inc.id).state, "ended");
  EXPECT_EQ(Stored(inc.id).end_ms, kT + 71'000);
}

TEST_F(ZoneTickTest, ACameraNotAnalysedAlertsSixtySecondsAfterItWentBlind) {
  zones::ZoneDef def = ShedDef({"c1", "c2"});
  def.did_zones.push_back({.did = "c1", .zone_id = "z2"});
  PutDef(def);
  watcher_->ZoneChanged(kZone);
  // c1's first binding lost its tracking zone; its other one is not
  // analysed. A missing zone alone never alerts (c2).
  watch_["c1|z1"] = "zone_missing";
  watch_["c1|z2"] = "no_analysis";
  watch_["c2|z1"] = "zone_missing";
  TickAt(kT + 1000);
  TickAt(kT + 60'999);
  EXPECT_TRUE(ZoneIncidents("unwatched").empty());
  TickAt(kT + 61'000);
  auto got = ZoneIncidents("unwatched");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].did, "c1");
  EXPECT_EQ(got[0].reason, "no_analysis");
  EXPECT_EQ(got[0].start_ms, kT + 1000);
  EXPECT_EQ(got[0].offline_event_id, "");
  TickAt(kT + 3'600'000);
  EXPECT_EQ(ZoneIncidents("unwatched").size(), 1u);
}

TEST_F(ZoneTickTest, ZonesSharingABindingAskOncePerTickAndOnlyWhileClosedAndEnabled) {
  PutDef(ShedDef({"c1", "c2"}));
  watcher_->ZoneChanged(kZone);
  zones::ZoneDef other = ShedDef({"c1"});
  other.did_zones.push_back({.did = "c1", .zone_id = "z2"});
  store::PutZone(*store_, {"rzn_00000000000000b2", zones::SealZone("rzn_00000000000000b2", other, secrets_), "{}", 1});
  watcher_->ZoneChanged("rzn_00000000000000b2");
  TickAt(kT + 1000);
  EXPECT_EQ(watch_calls_, 3);  // c1|z1, c2|z1, c1|z2
  watcher_->SetZoneOverride(kZone, zones::Override{.state = "open", .at_ms = kT});
  TickAt(kT + 2000);
  EXPECT_EQ(watch_calls_, 5);  // the open zone asks nothing
}

TEST_F(ZoneTickTest, AnUnwatchedIncidentEndsWhenTheZoneNoLongerWatchesTheCamera) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"zone opened", [&] { watcher_->SetZoneOverride(kZone, zones::Override{.state = "open", .at_ms = kT}); }},
      {"zone disabled",
       [&] {
         zones::ZoneDef def = ShedDef({"c1"});
         def.enabled = false;
         PutDef(def);
         watcher_->ZoneChanged(kZone);
       }},
      {"camera unbound",
       [&] {
         PutDef(ShedDef({"c2"}));
         watcher_->ZoneChanged(kZone);
       }},
      {"camera watched", [&] { watch_.clear(); }},
  };
  int64_t at = kT;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PutDef(ShedDef({"c1"}));
    watcher_->SetZoneOverride(kZone, std::nullopt);
    watcher_->ZoneChanged(kZone);
    watch_["c1|z1"] = "offline";
    TickAt(at += 1000);
    auto open = ZoneIncidents("unwatched");
    ASSERT_FALSE(open.empty());
    const std::string id = open.front().id;  // newest first
    ASSERT_EQ(Stored(id).state, "alerting");
    c.change();
    TickAt(at += 1000);
    EXPECT_EQ(Stored(id).state, "ended");
    EXPECT_EQ(Stored(id).end_ms, at);
  }
}

TEST_F(ZoneTickTest, AckingAnIncidentTheTickEndedKeepsItEnded) {
  PutDef(ShedDef({"c1"}, {PeopleRule("wr_0000000000000001")}));
  watcher_->ZoneChanged(kZone);
  ASSERT_TRUE(watcher_->OpenIntrusion(Intrusion("wr_0000000000000001", {Track("evt_a", "c1", kT)})));
  TickAt(kT + 30'000);
  const zones::Actor ann = {{"role", "owner"}, {"name", "Ann"}};
  const ZoneIncident acked = watcher_->AckIncident(kInc, ann, "");
  EXPECT_EQ(acked.state, "ended");
  ASSERT_TRUE(acked.ack.has_value());
  EXPECT_EQ(acked.ack->after_ms, kT + 30'000 - acked.start_ms);
  EXPECT_EQ(Stored(kInc).state, "ended");
  EXPECT_EQ(ErrorText([&] { watcher_->AckIncident(kInc, ann, ""); }), "worker: incident acknowledged already");
}

TEST_F(ZoneTickTest, TheLoopTicksEverySecondUntilStopped) {
  testkit::LogCapture logs;
  PutDef(ShedDef({"c1"}));
  watch_["c1|z1"] = "offline";
  TaskGroup tasks;
  Periodic periodic(clock_, tasks);
  watcher_->Start(periodic);
  clock_.WaitForSleepers(1);
  EXPECT_TRUE(ZoneIncidents("unwatched").empty());  // not before the first second
  clock_.Advance(base::Millis(1000));
  ASSERT_TRUE(Eventually([&] { return logs.With({"restricted zone unwatched"}).size() == 1; }));
  tasks.Stop();
  periodic.Stop();
  EXPECT_TRUE(tasks.Wait(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace tavrel::worker

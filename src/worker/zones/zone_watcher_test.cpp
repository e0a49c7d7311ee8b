#include "worker/zones/zone_watcher.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/log.h"
#include "rules/secrets.h"
#include "store/test_fixture.h"
#include "store/zones.h"
#include "testkit/error_text.h"
#include "testkit/log_capture.h"
#include "worker/checkin/presence_testing.h"
#include "worker/ruleset/incidents.h"
#include "worker/zones/zone_watcher_testing.h"
#include "zones/zone_secrets.h"

namespace tavrel::worker {
namespace {

using testkit::ErrorText;

constexpr char kZone[] = "rzn_00000000000000a1";
// 2026-03-10T10:00:00Z, a Tuesday.
constexpr int64_t kT = 1'773'136'800'000;

const std::vector<uint8_t> kKey(32, 7);

using testing::PeopleRule;
using testing::ShedDef;

ZoneIncident Intrusion(const std::string& id, const std::string& rule_id, int64_t start) {
  return testing::ShedIntrusion(id, kZone, rule_id, start);
}

class ZoneWatcherTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    clock_.Set(kT);
    watcher_ = std::make_unique<ZoneWatcher>(
        ZoneWatcherOptions{.store = store_.get(),
                           .clock = &clock_,
                           .zone = base::Zone::Named("UTC"),
                           .secrets = [this]() -> const rules::Secrets& { return secrets_; },
                           .hub = [this]() -> EventHub* { return &hub_; }});
  }
  void TearDown() override {
    watcher_.reset();
    StoreTest::TearDown();
  }

  void PutDef(const std::string& id, const zones::ZoneDef& def, std::string runtime = "{}") {
    store::PutZone(*store_, {id, zones::SealZone(id, def, secrets_), std::move(runtime), kT - 1000});
  }
  // The restricted-zone updates published so far.
  std::vector<json::Json> ZoneUpdates() {
    std::vector<json::Json> out;
    for (const auto& [ev, op] : hub_.got) {
      if (ev.value("type", "") == "restricted_zone") out.push_back(ev);
    }
    return out;
  }
  zones::Incident Stored(const std::string& id) { return zones::DecodeIncident(store::GetIncident(*store_, id)); }

  rules::Secrets secrets_{kKey};
  base::FakeClock clock_;
  testing::RecordingHub hub_;
  std::unique_ptr<ZoneWatcher> watcher_;
};

TEST_F(ZoneWatcherTest, ARestartEndsWhatAnEarlierRunLeftOpenWithoutTellingViewers) {
  PutDef(kZone, ShedDef({"c1"}));
  ZoneIncident tracked = Intrusion("inc_0000000000000001", "", kT - 60'000);
  tracked.tracks = {{.row_id = "evt_a", .did = "c1", .last_in_ms = kT - 50'000},
                    {.row_id = "evt_b", .did = "c1", .last_in_ms = kT - 40'000}};
  tracked.next_alert_ms = kT + 5000;
  ZoneIncident acked = Intrusion("inc_0000000000000002", "", kT - 30'000);
  acked.kind = "unwatched";
  acked.state = "acknowledged";
  ZoneIncident ended_before = Intrusion("inc_0000000000000003", "", kT - 90'000);
  ZoneIncident with_end = Intrusion("inc_0000000000000004", "", kT - 20'000);
  with_end.end_ms = kT - 10'000;
  for (auto* i : {&tracked, &acked, &with_end}) store::PutIncident(*store_, zones::IncidentRow(*i));
  ended_before.state = "ended";
  ended_before.end_ms = kT - 80'000;
  store::PutIncident(*store_, zones::IncidentRow(ended_before));
  // A row whose data is not JSON stays as it is.
  Exec(
      "INSERT INTO incidents (id, subject_kind, kind, state, opened_ms, closed_ms, data) "
      "VALUES ('inc_00000000000000ff', 'zone', 'intrusion', 'alerting', 1, 0, 'not json')");

  watcher_->Load();

  const zones::Incident a = Stored(tracked.id);
  EXPECT_EQ(a.state, "ended");
  EXPECT_TRUE(a.interrupted);
  EXPECT_EQ(a.next_alert_ms, 0);
  EXPECT_EQ(a.end_ms, kT - 40'000);  // the latest last_in_ms
  const zones::Incident b = Stored(acked.id);
  EXPECT_EQ(b.state, "ended");
  EXPECT_EQ(b.end_ms, acked.start_ms);  // no tracks: its start
  EXPECT_EQ(Stored(with_end.id).end_ms, kT - 10'000);
  EXPECT_FALSE(Stored(ended_before.id).interrupted);
  EXPECT_EQ(Text("SELECT state || data FROM incidents WHERE id = 'inc_00000000000000ff'"), "alertingnot json");
  EXPECT_EQ(Text("SELECT state FROM incidents WHERE id = ?", tracked.id), "ended");
  EXPECT_TRUE(hub_.got.empty());
  EXPECT_TRUE(watcher_->BindsCamera("c1"));
}

TEST_F(ZoneWatcherTest, AFailedFirstLoadIsTriedAgainAfterItsBackOff) {
  testkit::LogCapture logs;
  PutDef(kZone, ShedDef({"c1"}));
  Exec("ALTER TABLE restricted_zones RENAME TO hidden_zones");
  EXPECT_FALSE(watcher_->BindsCamera("c1"));
  EXPECT_EQ(logs.With({"restricted zones not loaded", "retry_ms=1000"}).size(), 1u);
  Exec("ALTER TABLE hidden_zones RENAME TO restricted_zones");
  clock_.Advance(base::Millis(999));
  EXPECT_FALSE(watcher_->BindsCamera("c1"));  // still waiting
  clock_.Advance(base::Millis(1));
  EXPECT_TRUE(watcher_->BindsCamera("c1"));

  // The back-off doubles while the store keeps failing.
  ZoneWatcher again(ZoneWatcherOptions{.store = store_.get(), .clock = &clock_, .zone = base::Zone::Named("UTC")});
  Exec("ALTER TABLE restricted_zones RENAME TO hidden_zones");
  again.Load();
  clock_.Advance(base::Millis(1000));
  again.Load();
  EXPECT_EQ(logs.With({"restricted zones not loaded", "retry_ms=2000"}).size(), 1u);
  Exec("ALTER TABLE hidden_zones RENAME TO restricted_zones");
}

TEST_F(ZoneWatcherTest, ASwitchIsStoredAndEachChangeAnnouncedOnce) {
  PutDef(kZone, ShedDef({"c1", "c2", "c1"}));
  watcher_->Load();
  EXPECT_TRUE(ZoneUpdates().empty());  // the state at load is the baseline

  zones::Override open{.state = "open", .at_ms = kT, .by = {{"role", "owner"}, {"name", "Ann"}}};
  watcher_->SetZoneOverride(kZone, open);
  ASSERT_EQ(ZoneUpdates().size(), 1u);
  const json::Json u = ZoneUpdates()[0];
  EXPECT_EQ(u, json::Parse(R"({"type":"restricted_zone","id":")" + std::string(kZone) +
                           R"(","state":"open","source":"manual","until_ms":null,"cameras":["c1","c2"]})"));
  EXPECT_EQ(hub_.got.back().second, "update");
  EXPECT_EQ(zones::DecodeRuntime(store::GetZone(*store_, kZone).runtime).override, open);

  // Another switch giving the same state, source and until says nothing.
  open.at_ms = kT + 5;
  watcher_->SetZoneOverride(kZone, open);
  EXPECT_EQ(ZoneUpdates().size(), 1u);

  watcher_->SetZoneOverride(kZone, zones::Override{.state = "open", .until_ms = kT + 60'000, .at_ms = kT});
  ASSERT_EQ(ZoneUpdates().size(), 2u);
  EXPECT_EQ(ZoneUpdates()[1]["until_ms"], kT + 60'000);
  watcher_->SetZoneOverride(kZone, std::nullopt);
  ASSERT_EQ(ZoneUpdates().size(), 3u);
  EXPECT_EQ(ZoneUpdates()[2]["state"], "closed");
  EXPECT_EQ(ZoneUpdates()[2]["source"], "schedule");
  EXPECT_EQ(store::GetZone(*store_, kZone).runtime, "{}");

  // A hub that refuses is logged at debug and the switch still holds.
  log::SetLevel(log::Level::kDebug);
  testkit::LogCapture logs;
  hub_.fail = true;
  EXPECT_NO_THROW(watcher_->SetZoneOverride(kZone, zones::Override{.state = "supervised", .at_ms = kT}));
  EXPECT_EQ(logs.With({"zone state not published", "kind="}).size(), 1u);
  log::SetLevel(log::Level::kInfo);
}

TEST_F(ZoneWatcherTest, ASwitchOfAZoneNotLoadedOrNotStoredFails) {
  EXPECT_EQ(ErrorText([&] { watcher_->SetZoneOverride(kZone, std::nullopt); }), "store: not found");
  PutDef(kZone, ShedDef({"c1"}));
  watcher_->ZoneChanged(kZone);
  Exec("ALTER TABLE restricted_zones RENAME TO hidden_zones");
  EXPECT_THROW(watcher_->SetZoneOverride(kZone, zones::Override{.state = "open"}), Error);
  EXPECT_TRUE(ZoneUpdates().empty());  // not stored, not announced
  Exec("ALTER TABLE hidden_zones RENAME TO restricted_zones");
}

TEST_F(ZoneWatcherTest, ReplacedRulesEndOnlyTheIncidentsOfRulesThatWent) {
  PutDef(kZone, ShedDef({"c1"}, {PeopleRule("wr_000000000000000a"), PeopleRule("wr_000000000000000b")}));
  watcher_->Load();
  ASSERT_TRUE(watcher_->OpenIntrusion(Intrusion("inc_000000000000000a", "wr_000000000000000a", kT)));
  ASSERT_TRUE(watcher_->OpenIntrusion(Intrusion("inc_000000000000000b", "wr_000000000000000b", kT)));
  EXPECT_FALSE(watcher_->OpenIntrusion(Intrusion("inc_000000000000000c", "wr_000000000000000b", kT)));
  clock_.Advance(base::Millis(5000));

  PutDef(kZone, ShedDef({"c2"}, {PeopleRule("wr_000000000000000a")}));
  watcher_->ZoneChanged(kZone);
  EXPECT_EQ(Stored("inc_000000000000000b").state, "ended");
  EXPECT_EQ(Stored("inc_000000000000000b").end_ms, kT + 5000);
  EXPECT_EQ(hub_.got.back().second, "end");
  EXPECT_EQ(watcher_->Incident("inc_000000000000000a").state, "alerting");
  EXPECT_EQ(watcher_->ZoneLive(kZone).incidents.size(), 1u);
  EXPECT_TRUE(watcher_->BindsCamera("c2"));
  EXPECT_FALSE(watcher_->BindsCamera("c1"));

  // A definition that no longer opens keeps the zone as it was.
  Exec("UPDATE restricted_zones SET definition = 'not json' WHERE id = ?", std::string(kZone));
  watcher_->ZoneChanged(kZone);
  EXPECT_TRUE(watcher_->BindsCamera("c2"));

  // Deleting ends the rest; the rows stay.
  store::DeleteZone(*store_, kZone);
  watcher_->ZoneChanged(kZone);
  EXPECT_FALSE(watcher_->BindsCamera("c2"));
  EXPECT_EQ(Stored("inc_000000000000000a").state, "ended");
  EXPECT_EQ(watcher_->ZoneLive(kZone).incident_id, "");
}

TEST_F(ZoneWatcherTest, LiveCountsTracksSeenInTheLastThreeSecondsAndHeadsWithTheDefaultRule) {
  PutDef(kZone, ShedDef({"c1"}, {PeopleRule("wr_000000000000000a")}));
  watcher_->Load();
  ZoneIncident ruled = Intrusion("inc_000000000000000a", "wr_000000000000000a", kT - 9000);
  ruled.tracks = {{.row_id = "evt_1", .did = "c1", .last_in_ms = kT - 3000},
                  {.row_id = "evt_2", .did = "c1", .last_in_ms = kT - 3001},
                  {.row_id = "evt_3", .did = "c1", .last_in_ms = kT, .exempt = true},
                  {.row_id = "evt_4", .did = "c2", .last_in_ms = kT}};
  ASSERT_TRUE(watcher_->OpenIntrusion(ruled));
  ZoneLiveStatus live = watcher_->ZoneLive(kZone);
  EXPECT_EQ(live.incident_id, ruled.id);
  EXPECT_EQ(live.people, 1);  // one per camera at most: 3000 ms counts, 3001 and exempt do not
  ASSERT_EQ(live.incidents.size(), 1u);
  EXPECT_EQ(live.incidents[0].object, "person");

  ZoneIncident plain = Intrusion("inc_000000000000000d", "", kT - 1000);
  plain.object = "animal";
  ASSERT_TRUE(watcher_->OpenIntrusion(plain));
  live = watcher_->ZoneLive(kZone);
  EXPECT_EQ(live.incident_id, plain.id);  // the default rule's, though later
  EXPECT_EQ(live.people, 0);
  ASSERT_EQ(live.incidents.size(), 2u);
  EXPECT_EQ(live.incidents[0].id, ruled.id);
  EXPECT_EQ(live.incidents[1].object, "animal");
}

TEST_F(ZoneWatcherTest, PublicationsCarryTheLastAlertsAndTracksWithTheirCounts) {
  PutDef(kZone, ShedDef({"c1"}));
  watcher_->Load();
  ZoneIncident inc = Intrusion("inc_000000000000000e", "", kT);
  for (int i = 0; i < 30; ++i) {
    inc.tracks.push_back({.row_id = "evt_" + std::to_string(i), .event_id = "evt_" + std::to_string(i), .did = "c1"});
  }
  for (int i = 0; i < 5; ++i) inc.alerts.push_back({.at_ms = kT + i});
  ASSERT_TRUE(watcher_->OpenIntrusion(inc));
  ASSERT_FALSE(hub_.got.empty());
  const auto& [ev, op] = hub_.got.back();
  EXPECT_EQ(op, "new");
  EXPECT_EQ(ev["tracks_count"], 30);
  EXPECT_EQ(ev["alerts_count"], 5);
  ASSERT_EQ(ev["tracks"].size(), 20u);
  EXPECT_EQ(ev["tracks"][0]["event_id"], "evt_10");
  ASSERT_EQ(ev["alerts"].size(), 3u);
  EXPECT_EQ(ev["alerts"][0]["at_ms"], kT + 2);
  // The stored record keeps all of them.
  EXPECT_EQ(Stored(inc.id).tracks.size(), 30u);
}

TEST_F(ZoneWatcherTest, AcknowledgingRecordsWhoOnceInMemoryOrInTheStore) {
  PutDef(kZone, ShedDef({"c1"}));
  watcher_->Load();
  ASSERT_TRUE(watcher_->OpenIntrusion(Intrusion("inc_000000000000000a", "", kT - 4000)));
  const zones::Actor ann = {{"role", "owner"}, {"name", "Ann"}};
  const ZoneIncident acked = watcher_->AckIncident("inc_000000000000000a", ann, "seen");
  EXPECT_EQ(acked.state, "acknowledged");
  ASSERT_TRUE(acked.ack);
  EXPECT_EQ(acked.ack->after_ms, 4000);
  EXPECT_EQ(acked.ack->by, ann);
  EXPECT_EQ(Stored("inc_000000000000000a").ack, acked.ack);
  EXPECT_EQ(watcher_->Incident("inc_000000000000000a").state, "acknowledged");
  EXPECT_EQ(hub_.got.back().second, "update");
  EXPECT_EQ(ErrorText([&] { watcher_->AckIncident("inc_000000000000000a", ann, ""); }),
            "worker: incident acknowledged already");

  // An ended one in the store keeps its state and gains the record.
  ZoneIncident old = Intrusion("inc_000000000000000b", "", kT - 9000);
  old.state = "ended";
  old.end_ms = kT - 8000;
  store::PutIncident(*store_, zones::IncidentRow(old));
  EXPECT_EQ(watcher_->AckIncident(old.id, ann, "").state, "ended");
  EXPECT_TRUE(Stored(old.id).ack);

  EXPECT_EQ(ErrorText([&] { watcher_->AckIncident("inc_00000000000000cc", ann, ""); }), "store: not found");
  Exec(
      "INSERT INTO incidents (id, subject_kind, kind, state, opened_ms, closed_ms, data) "
      "VALUES ('inc_00000000000000ff', 'zone', 'intrusion', 'alerting', 1, 0, '[1]')");
  EXPECT_THROW(watcher_->AckIncident("inc_00000000000000ff", ann, ""), json::DecodeError);
  EXPECT_EQ(Text("SELECT data FROM incidents WHERE id = 'inc_00000000000000ff'"), "[1]");
}

TEST_F(ZoneWatcherTest, AnAcknowledgementTheStoreRefusesChangesNothing) {
  PutDef(kZone, ShedDef({"c1"}));
  watcher_->Load();
  ASSERT_TRUE(watcher_->OpenIntrusion(Intrusion("inc_000000000000000a", "", kT)));
  const size_t published = hub_.got.size();
  Exec("CREATE TRIGGER no_writes BEFORE UPDATE ON incidents BEGIN SELECT RAISE(ABORT, 'read only'); END");
  EXPECT_THROW(watcher_->AckIncident("inc_000000000000000a", {{"role", "owner"}}, ""), Error);
  EXPECT_EQ(watcher_->Incident("inc_000000000000000a").state, "alerting");
  EXPECT_FALSE(watcher_->Incident("inc_000000000000000a").ack);
  EXPECT_EQ(hub_.got.size(), published);
}

}  // namespace
}  // namespace tavrel::worker

// python3-aiortc, a WebRTC stack written apart from ours, as the owner's
// viewer on a "state" channel: a zone switched by hand reaches it as one
// "restricted_zone" update; and with a shared viewer's channel beside it,
// an incident reaches both as "new", "update" with its alert and "end".
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "actions/executor.h"
#include "live/aiortc_testing.h"
#include "rules/secrets.h"
#include "store/zones.h"
#include "testkit/process.h"
#include "worker/hub/hub_neighbours.h"
#include "worker/shares/grant_testing.h"
#include "worker/zones/zone_watcher.h"
#include "zones/watch_match.h"
#include "zones/zone_secrets.h"

namespace tavrel::worker {
namespace {

class ZonesAiortcTest : public live::testing::AiortcViewerTest {
 protected:
  // The restricted-zone updates of the state batches received so far.
  std::vector<nlohmann::json> ZoneUpdates() {
    std::vector<nlohmann::json> out;
    for (const auto& m : StateMessages()) {
      if (m.value("type", "") == "event" && m["event"].value("type", "") == "restricted_zone") out.push_back(m);
    }
    return out;
  }

  // Stores the zone and answers the options of a watcher of it.
  ZoneWatcherOptions Watched(store::Store& store, const rules::Secrets& secrets, EventHub& hub, const std::string& id,
                             const zones::ZoneDef& def) {
    store::PutZone(store, {id, zones::SealZone(id, def, secrets), "{}", clock_.NowMs()});
    return ZoneWatcherOptions{.store = &store,
                              .clock = &clock_,
                              .zone = base::Zone::Named("UTC"),
                              .secrets = [&secrets]() -> const rules::Secrets& { return secrets; },
                              .hub = [&hub]() -> EventHub* { return &hub; }};
  }

  testkit::TempDir data_, shared_dir_;
  base::FakeClock clock_{1'780'000'000'000};
};

TEST_F(ZonesAiortcTest, AManualSwitchReachesTheOwnersStateChannelOnce) {
  ASSERT_TRUE(OpenOwnerState("../../live/testdata/state_peer.py")) << State() << peer_->Log();

  auto store = store::Store::Open(data_.path());
  rules::Secrets secrets(store->ProvidersKey());
  zones::ZoneDef def;
  def.name = "Shed";
  def.did_zones = {{.did = "rtsp:shed", .zone_id = "door"}, {.did = "rtsp:yard", .zone_id = "door"}};
  const std::string id = "rzn_00000000000000a1";
  HubEvents hub(engine_->hub());
  ZoneWatcher watcher(Watched(*store, secrets, hub, id, def));
  watcher.SetZoneOverride(id, zones::Override{.state = "open", .at_ms = clock_.NowMs(), .by = {{"role", "owner"}}});
  ASSERT_TRUE(testkit::WaitUntil([&] { return !ZoneUpdates().empty(); }, std::chrono::seconds(20))) << State();
  const auto u = ZoneUpdates().front();
  EXPECT_EQ(u["op"], "update");
  EXPECT_EQ(u["event"]["id"], id);
  EXPECT_EQ(u["event"]["state"], "open");
  EXPECT_EQ(u["event"]["source"], "manual");
  EXPECT_EQ(u["event"]["cameras"], nlohmann::json::array({"rtsp:shed", "rtsp:yard"}));

  // The same state again says nothing; the next change is the second.
  watcher.SetZoneOverride(id, zones::Override{.state = "open", .at_ms = clock_.NowMs() + 1});
  watcher.SetZoneOverride(id, std::nullopt);
  ASSERT_TRUE(testkit::WaitUntil([&] { return ZoneUpdates().size() >= 2; }, std::chrono::seconds(20))) << State();
  EXPECT_EQ(ZoneUpdates().size(), 2u);
  EXPECT_EQ(ZoneUpdates()[1]["event"]["state"], "closed");
}

// "<op> <id>" of the incident messages of a state_peer.py folder, and the
// accounts of each alert they carried (null where a message left them out).
std::pair<std::vector<std::string>, std::vector<nlohmann::json>> Incidents(const std::string& state) {
  std::pair<std::vector<std::string>, std::vector<nlohmann::json>> out;
  for (const auto& batch : live::testing::StateBatches(state, 0)) {
    for (const auto& m : batch.value("messages", nlohmann::json::array())) {
      if (m.value("type", "") != "event" || m["event"].value("type", "") != "incident") continue;
      out.first.push_back(m.value("op", "") + " " + m["event"].value("id", ""));
      for (const auto& a : m["event"].value("alerts", nlohmann::json::array())) {
        out.second.push_back(a.contains("accounts") ? a["accounts"] : nlohmann::json());
      }
    }
  }
  return out;
}

TEST_F(ZonesAiortcTest, AnIncidentReachesTheOwnerAndASharedViewerWithAlertsWithoutAccountsForTheViewer) {
  std::ofstream(dir_ / "plan.json") << nlohmann::json{{"channels", {{{"label", "state"}}}}}.dump();
  std::ofstream(shared_dir_ / "plan.json") << nlohmann::json{{"channels", {{{"label", "state"}}}}}.dump();
  live::SessionOptions owner_session;
  owner_session.owner = true;
  Open("../../live/testdata/state_peer.py", {}, std::move(owner_session));

  auto store = store::Store::Open(data_.path());
  store::SyncCameras(*store, {{.did = "rtsp:shed", .name = "Shed door"}}, 1);
  store::UpdateCamera(*store, "rtsp:shed", {.enabled = true}, 1);
  const ViewerContext viewers{store.get(), base::Zone::Named("UTC"), &clock_};
  sharing::testing::TestKey owner_key, viewer_key;
  const sharing::Grant grant = testing::PutViewerGrant(*store, owner_key, viewer_key.Public(), {"rtsp:shed"},
                                                       {"alerts", "live"}, "g1", clock_.NowMs());
  auto [shared_peer, offer] =
      live::testing::StartAiortcPeer(hosts_->viewer, shared_dir_.path(), "../../live/testdata/state_peer.py");
  ASSERT_FALSE(offer.empty());
  live::SessionOptions shared;
  shared.filter = std::make_shared<GrantView>(viewers, grant, "rtc_shared", clock_.NowMs());
  auto shared_session = engine_->OpenSession(offer, std::move(shared));
  live::testing::AnswerAiortcPeer(shared_dir_.path(), shared_session->answer());
  const auto opened = [](const std::filesystem::path& dir) {
    return live::testing::ReadText(dir / "state.txt").find("open 0") != std::string::npos;
  };
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return opened(dir_.path()) && opened(shared_dir_.path()); }, std::chrono::seconds(30)))
      << State() << peer_->Log() << shared_peer->Log();

  rules::Secrets secrets(store->ProvidersKey());
  zones::ZoneDef def;
  def.name = "Shed";
  def.did_zones = {{.did = "rtsp:shed", .zone_id = "door"}};
  const std::string id = "rzn_00000000000000a1";
  HubEvents hub(engine_->hub());
  ZoneWatcher watcher(Watched(*store, secrets, hub, id, def));
  // An alert through the executor (no cloud: its push fails) to the share
  // that has "alerts" on the camera.
  OwnerKeys owner;
  owner.PublishDevice(std::make_shared<const base::Bytes>(owner_key.Public()));
  actions::Hooks hooks;
  hooks.clock = &clock_;
  actions::Executor executor(std::move(hooks));
  ZoneAlerts alerts(ZoneAlertsOptions{.store = store.get(),
                                      .clock = &clock_,
                                      .executor = [&]() -> actions::Executor& { return executor; },
                                      .viewers = viewers,
                                      .owner = &owner,
                                      .worker_id = std::string(testing::kWorkerId)},
                    [&](const std::string& inc_id, zones::Alert a) { watcher.RecordAlert(inc_id, std::move(a)); });

  zones::Incident inc;
  inc.id = "inc_00000000000000b1";
  inc.zone_id = id;
  inc.zone = "Shed";
  inc.kind = "intrusion";
  inc.state = "alerting";
  inc.start_ms = clock_.NowMs();
  inc.cameras = {"rtsp:shed"};
  inc.people = 1;
  ASSERT_TRUE(watcher.OpenIntrusion(inc));
  alerts.Alert(id, def, zones::DefaultRule(def), inc, 0, [](const rules::Action&) {});
  alerts.Stop();  // the alert is recorded
  store::DeleteZone(*store, id);
  watcher.ZoneChanged(id);  // ends it

  const std::vector<std::string> ops = {"new " + inc.id, "update " + inc.id, "end " + inc.id};
  const auto all_three = [&](const std::filesystem::path& dir) {
    return Incidents(live::testing::ReadText(dir / "state.txt")).first.size() >= 3;
  };
  ASSERT_TRUE(testkit::WaitUntil([&] { return all_three(dir_.path()) && all_three(shared_dir_.path()); },
                                 std::chrono::seconds(20)))
      << State() << live::testing::ReadText(shared_dir_ / "state.txt");
  const auto mine = Incidents(State());
  const auto theirs = Incidents(live::testing::ReadText(shared_dir_ / "state.txt"));
  EXPECT_EQ(mine.first, ops);
  EXPECT_EQ(theirs.first, ops);
  // The update and the end carry the alert: addressed to the share.
  EXPECT_EQ(mine.second, std::vector<nlohmann::json>(2, nlohmann::json::array({"viewer-1"})));
  EXPECT_EQ(theirs.second, std::vector<nlohmann::json>(2, nlohmann::json()));
}

}  // namespace
}  // namespace tavrel::worker

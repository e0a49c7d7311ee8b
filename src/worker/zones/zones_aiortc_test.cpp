// python3-aiortc, a WebRTC stack written apart from ours, as the owner's
// viewer on a "state" channel: a zone switched by hand reaches it as one
// "restricted_zone" update.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "live/aiortc_testing.h"
#include "rules/secrets.h"
#include "store/zones.h"
#include "testkit/process.h"
#include "worker/hub/hub_neighbours.h"
#include "worker/zones/zone_watcher.h"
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

  testkit::TempDir data_;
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
  store::PutZone(*store, {id, zones::SealZone(id, def, secrets), "{}", clock_.NowMs()});
  HubEvents hub(engine_->hub());
  ZoneWatcher watcher(ZoneWatcherOptions{.store = store.get(),
                                         .clock = &clock_,
                                         .zone = base::Zone::Named("UTC"),
                                         .secrets = [&]() -> const rules::Secrets& { return secrets; },
                                         .hub = [&]() -> EventHub* { return &hub; }});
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

}  // namespace
}  // namespace tavrel::worker

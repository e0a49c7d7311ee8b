#include "worker/zones/zone_access.h"

#include <gtest/gtest.h>

#include <memory>

#include "store/cameras.h"
#include "store/test_fixture.h"
#include "worker/hub/principal.h"
#include "worker/shares/grantview.h"

namespace tavrel::worker {
namespace {

zones::ZoneDef Zone(std::vector<std::string> dids, std::vector<rules::Action> actions = {{.kind = "notify"}}) {
  zones::ZoneDef d;
  d.name = "Shed";
  for (auto& did : dids) d.did_zones.push_back({.did = did, .zone_id = "z"});
  d.actions = std::move(actions);
  return d;
}

class ZoneAccessTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    for (const char* did : {"c1", "c2", "c3"}) {
      store::SyncCameras(*store_, {store::Camera{.did = did, .name = did, .enabled = true}}, 1);
      store::UpdateCamera(*store_, did, {.enabled = true}, 1);
    }
  }
  std::shared_ptr<const GrantView> View(std::vector<std::string> cameras, std::vector<std::string> perms) {
    sharing::Grant g;
    g.account_id = "acc_viewer";
    g.cameras = std::move(cameras);
    g.perms = std::move(perms);
    return std::make_shared<const GrantView>(ViewerContext{store_.get(), {}, &clock_}, g, "local", 0);
  }
  base::FakeClock clock_;
};

TEST_F(ZoneAccessTest, SharedViewersChangeOnlyTheirOwnCamerasWithInsideActions) {
  const auto both = View({"c1", "c2"}, {"alerts", "settings"});
  const auto alerts = View({"c1", "c2"}, {"alerts"});
  const auto settings = View({"c1", "c2"}, {"settings"});
  auto with = [](rules::Action a) { return Zone({"c1"}, {{.kind = "notify"}, std::move(a)}); };
  zones::ZoneDef duty = Zone({"c1"});
  duty.duty_point_ids = {"cpt_0000000000000002", "cpt_0000000000000001"};
  zones::ZoneDef duty_sorted = Zone({"c1"});
  duty_sorted.duty_point_ids = {"cpt_0000000000000001", "cpt_0000000000000002"};
  zones::ZoneDef duty_other = Zone({"c1"});
  duty_other.duty_point_ids = {"cpt_0000000000000001"};
  rules::Action escalate{.kind = "escalate", .actions = {{.kind = "http_post", .url = "https://e.com"}}};
  zones::ZoneDef ruled = Zone({"c1"});
  ruled.rules.push_back({.id = "wr_0000000000000001", .actions = {{.kind = "sound", .sound = 1}}});

  struct Case {
    const char* what;
    const GrantView* view;
    std::optional<zones::ZoneDef> next, old;
    bool refused;
  } cases[] = {
      {"the owner, anything", nullptr, with({.kind = "http_post"}), Zone({"c9"}), false},
      {"create inside", both.get(), Zone({"c1", "c2"}), std::nullopt, false},
      {"alerts alone", alerts.get(), Zone({"c1"}), std::nullopt, true},
      {"settings alone", settings.get(), Zone({"c1"}), std::nullopt, true},
      {"a camera outside", both.get(), Zone({"c1", "c3"}), std::nullopt, true},
      {"an old camera outside", both.get(), Zone({"c1"}), Zone({"c3"}), true},
      {"http_post", both.get(), with({.kind = "http_post"}), std::nullopt, true},
      {"sound", both.get(), with({.kind = "sound"}), std::nullopt, true},
      {"speaker", both.get(), with({.kind = "speaker"}), std::nullopt, true},
      {"state of another zone", both.get(), with({.kind = "state", .state = "open", .zone_id = "rzn_1"}), std::nullopt,
       true},
      {"state armed", both.get(), with({.kind = "state", .state = "armed"}), std::nullopt, true},
      {"state disarmed", both.get(), with({.kind = "state", .state = "disarmed"}), std::nullopt, true},
      {"state of its own zone", both.get(), with({.kind = "state", .state = "open"}), std::nullopt, false},
      {"http_post inside an escalation", both.get(), with(escalate), std::nullopt, true},
      {"a rule's sound", both.get(), ruled, std::nullopt, true},
      {"an old http_post", both.get(), Zone({"c1"}), with({.kind = "http_post"}), true},
      {"create with duty points", both.get(), duty, std::nullopt, true},
      {"duty points kept, reordered", both.get(), duty, duty_sorted, false},
      {"duty points changed", both.get(), duty_other, duty, true},
      {"delete with duty points", both.get(), std::nullopt, duty, false},
      {"delete outside", both.get(), std::nullopt, Zone({"c3"}), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZoneChangeRefused(c.view, c.next ? &*c.next : nullptr, c.old ? &*c.old : nullptr), c.refused) << c.what;
  }
}

TEST_F(ZoneAccessTest, ReadsNeedOneCameraAndChangesAll) {
  const zones::ZoneDef two = Zone({"c1", "c3"});
  EXPECT_TRUE(ZoneVisible(nullptr, true, two));
  EXPECT_TRUE(ZoneVisible(View({"c1"}, {"alerts"}).get(), false, two));
  EXPECT_FALSE(ZoneVisible(View({"c1"}, {"alerts"}).get(), true, two));
  EXPECT_TRUE(ZoneVisible(View({"c1", "c3"}, {"alerts"}).get(), true, two));
  EXPECT_FALSE(ZoneVisible(View({"c1", "c3"}, {"settings", "live"}).get(), false, two));
  EXPECT_FALSE(ZoneVisible(View({"c2"}, {"alerts"}).get(), false, two));
}

TEST_F(ZoneAccessTest, TheActorNamesTheOwnerAndTheAccountKeyOrTheViewersAccount) {
  const zones::Actor device = ActorOf(*store_, Caller{Role::kOwner, {}, Credential::kDevice, nullptr});
  EXPECT_EQ(device, (zones::Actor{{"role", "owner"}, {"name", "owner"}}));
  store::UpdatePairing(*store_, [](store::Pairing& p) { p.owner_name = "Ann"; });
  const zones::Actor account = ActorOf(*store_, Caller{Role::kOwner, {}, Credential::kAccount, nullptr});
  EXPECT_EQ(account, (zones::Actor{{"role", "owner"}, {"name", "Ann"}, {"via", "account_key"}}));
  const zones::Actor shared = ActorOf(*store_, Caller{Role::kViewer, {}, Credential::kNone, View({"c1"}, {"alerts"})});
  EXPECT_EQ(shared, (zones::Actor{{"role", "shared"}, {"account_id", "acc_viewer"}}));
}

}  // namespace
}  // namespace tavrel::worker

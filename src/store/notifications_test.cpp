#include "store/notifications.h"

#include <gtest/gtest.h>

#include "store/test_fixture.h"
#include "testkit/error_text.h"

namespace tavrel::store {
namespace {

using testing::StoreTest;
using testkit::ErrorText;

StoredNotification Push(std::string incident, int64_t sent, std::vector<std::string> devices = {},
                        std::string kind = "", bool ok = true) {
  StoredNotification n;
  n.incident_id = std::move(incident);
  n.event_id = "evt_1";
  n.did = "c1";
  n.loc_key = "push.person";
  n.kind = std::move(kind);
  n.ok = ok;
  n.sent_ms = sent;
  n.device_ids = std::move(devices);
  return n;
}

TEST_F(StoreTest, NotifyDevicesKeepTheirBadgeAcrossRegistration) {
  PutNotifyDevice(*store_, {"d2", false, "acc_v", "sealed-1", "k1", 0, 0, 20});
  PutNotifyDevice(*store_, {"d1", true, "", "sealed-0", "k0", 0, 5, 10});
  AddUnseen(*store_, {"d2", "unknown", "d2"});
  SetSeen(*store_, "d1", 50);
  PutNotifyDevice(*store_, {"d2", true, "acc_w", "sealed-2", "k2", 7, 99, 30});
  NotifyDevice d2 = GetNotifyDevice(*store_, "d2");
  EXPECT_EQ(d2.unseen, 2);
  EXPECT_EQ(d2.seen_ms, 0);
  EXPECT_TRUE(d2.owner);
  EXPECT_EQ(d2.account_id, "acc_w");
  EXPECT_EQ(d2.sealed_key, "sealed-2");
  EXPECT_EQ(d2.kid, "k2");
  EXPECT_EQ(d2.created_ms, 30);

  SetSeen(*store_, "d2", 40);
  SetSeen(*store_, "d1", 10);  // older: the count drops, the time stays
  EXPECT_EQ(GetNotifyDevice(*store_, "d2").unseen, 0);
  EXPECT_EQ(GetNotifyDevice(*store_, "d1").seen_ms, 50);

  Exec("UPDATE notify_devices SET unseen = 99999 WHERE device_id = 'd1'");
  AddUnseen(*store_, {"d1"});
  EXPECT_EQ(GetNotifyDevice(*store_, "d1").unseen, kMaxUnseen);

  auto all = NotifyDevices(*store_);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].device_id, "d1");
  EXPECT_EQ(CountNotifyDevices(*store_), 2);
  DeleteNotifyDevice(*store_, "d1");
  for (auto& [name, call] : std::vector<std::pair<const char*, std::function<void()>>>{
           {"get", [&] { GetNotifyDevice(*store_, "d1"); }},
           {"delete", [&] { DeleteNotifyDevice(*store_, "d1"); }},
           {"seen", [&] { SetSeen(*store_, "d1", 1); }},
       }) {
    EXPECT_EQ(ErrorText(call), "store: not found") << name;
  }
}

TEST_F(StoreTest, MutesEndAtTheirTime) {
  SetMute(*store_, "", "c1", 100);
  SetMute(*store_, "acc", "c1", 300);
  SetMute(*store_, "acc", "c2", 200);
  SetMute(*store_, "acc", "c2", 250);
  SetMute(*store_, "acc", "c9", 0);  // not muted: no error
  auto mutes = Mutes(*store_, 100);
  ASSERT_EQ(mutes.size(), 2u);
  EXPECT_EQ(mutes[0].did, "c2");
  EXPECT_EQ(mutes[0].until_ms, 250);
  EXPECT_EQ(Int("SELECT count(*) FROM notify_mutes"), 2);
  SetMute(*store_, "acc", "c1", 0);
  EXPECT_EQ(Mutes(*store_, 0).size(), 1u);
}

TEST_F(StoreTest, PushesSupersedeWithinTheirIncident) {
  Exec("INSERT INTO incidents (id, subject_kind, state, opened_ms) VALUES ('inc_1', 'zone', 'alerting', 1)");
  int64_t first = AddNotification(*store_, Push("inc_1", 10, {"d1", "d2", "d1"}));
  int64_t second = AddNotification(*store_, Push("inc_1", 20, {"d1"}, "digest"));
  int64_t stray = AddNotification(*store_, Push("inc_gone", 30, {}, "", false));
  EXPECT_LT(first, second);
  EXPECT_EQ(Int("SELECT superseded_by FROM notifications WHERE id = ?", first), second);
  EXPECT_EQ(Int("SELECT superseded_by FROM notifications WHERE id = ?", second), -1);
  EXPECT_EQ(Text("SELECT incident_id FROM notifications WHERE id = ?", stray), "<null>");
  EXPECT_EQ(Text("SELECT kind FROM notifications WHERE id = ?", first), "push");
  EXPECT_EQ(Int("SELECT count(*) FROM notification_deliveries WHERE notification_id = ?", first), 2);
  EXPECT_EQ(Int("SELECT ms FROM notification_deliveries WHERE notification_id = ?", second), 20);

  PushCounts c = CameraPushes(*store_, "c1", 10);
  EXPECT_EQ(c.pushes, 1);  // the failed push does not count
  EXPECT_EQ(c.digests, 1);
  EXPECT_EQ(CameraPushes(*store_, "c1", 11).pushes, 0);
  EXPECT_EQ(CameraPushes(*store_, "c2", 0).digests, 0);

  EXPECT_EQ(PruneNotifications(*store_, 1000), 1);
  EXPECT_EQ(Int("SELECT count(*) FROM notifications"), 2);
  Exec("DELETE FROM incidents WHERE id = 'inc_1'");
  EXPECT_EQ(Int("SELECT count(*) FROM notifications"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM notification_deliveries"), 0);
}

TEST_F(StoreTest, AddNotificationLeavesNothingWhenAStepFails) {
  Exec(
      "CREATE TRIGGER no_delivery BEFORE INSERT ON notification_deliveries BEGIN "
      "SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_EQ(ErrorText([&] { AddNotification(*store_, Push("", 10, {"d1"})); }), "disk full");
  EXPECT_EQ(Int("SELECT count(*) FROM notifications"), 0);
}

TEST_F(StoreTest, RuleLocksNameOnlyLiveLocksOfKnownRules) {
  Exec("INSERT INTO rules (id, definition, created_ms) VALUES ('r1', '{}', 1)");
  Exec(
      "INSERT INTO locks (id, did, definition, created_ms, deleted_ms) VALUES "
      "('lock_a', 'c1', '{}', 1, NULL), ('lock_b', 'c1', '{}', 1, NULL), ('lock_dead', 'c1', '{}', 1, 5)");
  SetRuleLocks(*store_, "r1", {"lock_a", "lock_dead", "lock_none", "lock_a", "lock_b"});
  EXPECT_EQ(Int("SELECT count(*) FROM rule_locks WHERE rule_id = 'r1'"), 2);
  SetRuleLocks(*store_, "r_none", {"lock_a"});
  EXPECT_EQ(Int("SELECT count(*) FROM rule_locks"), 2);
  SetRuleLocks(*store_, "r1", {"lock_b"});
  EXPECT_EQ(Text("SELECT group_concat(lock_id) FROM rule_locks"), "lock_b");
  SetRuleLocks(*store_, "r1", {});
  EXPECT_EQ(Int("SELECT count(*) FROM rule_locks"), 0);
}

}  // namespace
}  // namespace tavrel::store

#include "store/cameras.h"

#include <gtest/gtest.h>

#include "store/test_fixture.h"

namespace tavrel::store {
namespace {

using testing::StoreTest;

Camera Reported(std::string did, std::string name, std::string ip = "10.0.0.2") {
  Camera c;
  c.did = std::move(did);
  c.name = std::move(name);
  c.model = "chuangmi.camera.v1";
  c.mac = "aa:bb";
  c.ip = std::move(ip);
  c.region = "cn";
  return c;
}

std::vector<std::string> Dids(const std::vector<Camera>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.did);
  return out;
}

TEST_F(StoreTest, SyncKeepsOwnerSettingsAndDropsUnreported) {
  SyncProviderCameras(*store_, "mihome", {Reported("1", "b"), Reported("2", "a")}, false, 100);
  UpdateCamera(*store_, "1", {.enabled = true, .custom_name = "Door", .location = "hall", .quality = "hd",
                              .notify = false},
               150);
  SyncProviderCameras(*store_, "mihome", {Reported("1", "renamed", "")}, true, 200);
  EXPECT_EQ(Dids(Cameras(*store_)), (std::vector<std::string>{"2", "1"}));  // partial keeps 2

  Camera c = GetCamera(*store_, "1");
  EXPECT_EQ(c.name, "renamed");
  EXPECT_EQ(c.ip, "");
  EXPECT_EQ(c.updated_at, 200);
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.enabled_at, 150);
  EXPECT_EQ(c.custom_name, "Door");
  EXPECT_EQ(c.DisplayName(), "Door");
  EXPECT_EQ(c.location, "hall");
  EXPECT_EQ(c.quality, "hd");
  EXPECT_FALSE(c.notify);

  SyncProviderCameras(*store_, "rtsp", {Reported("rtsp:x", "x")}, false, 300);
  SyncProviderCameras(*store_, "mihome", {Reported("1", "renamed")}, false, 300);
  EXPECT_EQ(Dids(Cameras(*store_)), (std::vector<std::string>{"1", "rtsp:x"}));
  EXPECT_TRUE(IsSentinel([&]() -> Error {
    try {
      GetCamera(*store_, "2");
    } catch (const Error& e) {
      return e;
    }
    return Error("none");
  }(), kErrNotFound));
}

TEST_F(StoreTest, CamerasOrderByNameBytesThenDid) {
  SyncProviderCameras(*store_, "mihome", {Reported("3", "door"), Reported("2", "Door"), Reported("1", "door")},
                      false, 1);
  EXPECT_EQ(Dids(Cameras(*store_)), (std::vector<std::string>{"2", "1", "3"}));
}

TEST_F(StoreTest, UpdateCameraSetsEnabledAtOnlyWhenSwitchedOn) {
  SyncCameras(*store_, {Reported("1", "cam")}, 10);
  Camera c = UpdateCamera(*store_, "1", {.custom_name = "x"}, 20);
  EXPECT_EQ(c.enabled_at, 0);
  EXPECT_EQ(c.updated_at, 20);
  EXPECT_EQ(UpdateCamera(*store_, "1", {.enabled = true}, 30).enabled_at, 30);
  EXPECT_EQ(UpdateCamera(*store_, "1", {.enabled = true}, 40).enabled_at, 30);
  EXPECT_EQ(UpdateCamera(*store_, "1", {.enabled = false}, 50).enabled_at, 30);
  c = UpdateCamera(*store_, "1", {.custom_name = "", .location = ""}, 60);
  EXPECT_EQ(c.DisplayName(), "cam");
  EXPECT_EQ(Text("SELECT custom_name FROM cameras"), "<null>");
  EXPECT_THROW(UpdateCamera(*store_, "missing", {.enabled = true}, 1), Error);
}

TEST_F(StoreTest, ManualCamerasKeepProviderAndCreation) {
  PutManualCamera(*store_, {"rtsp:a", "rtsp", "Gate", "m1", "sealed1", 5, "tapo"});
  PutManualCamera(*store_, {"rtsp:a", "other", "Gate 2", "m2", "sealed2", 9, ""});
  ManualCamera m = GetManualCamera(*store_, "rtsp:a");
  EXPECT_EQ(m.provider, "rtsp");
  EXPECT_EQ(m.created_ms, 5);
  EXPECT_EQ(m.name, "Gate 2");
  EXPECT_EQ(m.connection, "sealed2");
  EXPECT_EQ(m.brand, "");
  PutManualCamera(*store_, {"rtsp:b", "rtsp", "B", "m", "s", 1, ""});
  auto list = ManualCameras(*store_, "rtsp");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].did, "rtsp:b");
}

TEST_F(StoreTest, RemovingCamerasSoftDeletesLocksWithHistory) {
  SyncProviderCameras(*store_, "rtsp", {Reported("rtsp:a", "a")}, false, 1);
  PutManualCamera(*store_, {"rtsp:a", "rtsp", "a", "m", "s", 1, ""});
  Exec("INSERT INTO locks (id, did, definition, created_ms) VALUES ('lock_1', 'rtsp:a', '{}', 1)");
  Exec("INSERT INTO locks (id, did, definition, created_ms) VALUES ('lock_2', 'rtsp:a', '{}', 1)");
  Exec("INSERT INTO events (id, kind, did, start_ms, end_ms, label, updated_ms) "
       "VALUES ('evt_1', 'lock_moved', 'rtsp:a', 1, 2, 'lock_1', 2)");
  Exec("INSERT INTO rules (id, definition, created_ms) VALUES ('r', '{}', 1)");
  Exec("INSERT INTO rule_locks (rule_id, lock_id) VALUES ('r', 'lock_1')");
  Exec("INSERT INTO incidents (id, subject_kind, lock_id, state, opened_ms) VALUES ('inc_0', 'lock', 'lock_1', 'open', 1)");
  Exec("INSERT INTO incidents (id, subject_kind, lock_id, state, opened_ms, closed_ms, close_reason) "
       "VALUES ('inc_old', 'lock', 'lock_1', 'closed', 1, 2, 'resolved')");

  EXPECT_THROW(DeleteManualCamera(*store_, "rtsp:none", 7), Error);
  EXPECT_EQ(Text("SELECT state FROM incidents WHERE id = 'inc_0'"), "open");  // rolled back with it
  EXPECT_EQ(DeleteManualCamera(*store_, "rtsp:a", 7), std::vector<std::string>{"inc_0"});
  EXPECT_EQ(Text("SELECT state || ' ' || close_reason || ' ' || closed_ms FROM incidents WHERE id = 'inc_0'"),
            "closed lock_deleted 7");
  EXPECT_EQ(Text("SELECT close_reason || ' ' || closed_ms FROM incidents WHERE id = 'inc_old'"), "resolved 2");
  EXPECT_EQ(Int("SELECT count(*) FROM cameras"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM manual_cameras"), 0);
  EXPECT_EQ(Int("SELECT deleted_ms FROM locks WHERE id = 'lock_1'"), 7);
  EXPECT_EQ(Int("SELECT armed FROM locks WHERE id = 'lock_1'"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM locks WHERE id = 'lock_2'"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM rule_locks"), 0);

  SyncProviderCameras(*store_, "rtsp", {Reported("rtsp:b", "b")}, false, 1);
  Exec("INSERT INTO locks (id, did, definition, created_ms) VALUES ('lock_3', 'rtsp:b', '{}', 1)");
  Exec("INSERT INTO incidents (id, subject_kind, lock_id, state, opened_ms) VALUES ('inc_1', 'lock', 'lock_3', 'open', 1)");
  EXPECT_EQ(ClearProviderCameras(*store_, "rtsp", 9), std::vector<std::string>{"inc_1"});
  EXPECT_EQ(Text("SELECT state || ' ' || close_reason FROM incidents WHERE id = 'inc_1'"), "closed lock_deleted");
  EXPECT_EQ(Int("SELECT deleted_ms FROM locks WHERE id = 'lock_3'"), 9);
  EXPECT_EQ(Int("SELECT deleted_ms FROM locks WHERE id = 'lock_1'"), 7);  // first deletion kept
  EXPECT_EQ(Int("SELECT count(*) FROM cameras"), 0);
}

TEST_F(StoreTest, PairingUpdatesAreAllOrNothing) {
  Pairing p = GetPairing(*store_);
  EXPECT_FALSE(p.paired);
  EXPECT_EQ(p.paired_at, 0);
  UpdatePairing(*store_, [](Pairing& r) {
    r.salt = {1, 2};
    r.verifier = {3};
    r.failed_total = 2;
  });
  EXPECT_EQ(GetPairing(*store_).salt, (base::Bytes{1, 2}));

  EXPECT_THROW(UpdatePairing(*store_, [](Pairing& r) {
                 r.failed_total = 99;
                 throw Error(kErrAlreadyPaired);
               }),
               Error);
  EXPECT_EQ(GetPairing(*store_).failed_total, 2);

  UpdatePairing(*store_, [](Pairing& r) {
    r.paired = true;
    r.owner_public_key = {9};
    r.owner_name = "phone";
    r.paired_at = 1700000000;
  });
  p = GetPairing(*store_);
  EXPECT_TRUE(p.paired);
  EXPECT_TRUE(p.salt.empty());
  EXPECT_TRUE(p.verifier.empty());
  EXPECT_EQ(p.owner_name, "phone");
  EXPECT_EQ(p.paired_at, 1700000000);
  EXPECT_EQ(Text("SELECT state FROM pairing"), "paired");
  EXPECT_EQ(Text("SELECT salt FROM pairing"), "<null>");
}

TEST_F(StoreTest, PairingAndItsMetaCommitTogether) {
  // A refused pairing leaves the meta keys it carried unwritten.
  EXPECT_THROW(UpdatePairing(
                   *store_, [](Pairing&) { throw Error(kErrAlreadyPaired); }, {{"owner_account_id", "acct"}}),
               Error);
  EXPECT_EQ(store_->Meta("owner_account_id"), "");
  UpdatePairing(
      *store_, [](Pairing& r) { r.paired = true; }, {{"owner_account_id", "acct"}, {"owner_account_key", "k"}});
  EXPECT_TRUE(GetPairing(*store_).paired);
  EXPECT_EQ(store_->Meta("owner_account_id"), "acct");
  EXPECT_EQ(store_->Meta("owner_account_key"), "k");
}

}  // namespace
}  // namespace tavrel::store

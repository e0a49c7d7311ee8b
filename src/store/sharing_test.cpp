#include "store/sharing.h"

#include <gtest/gtest.h>

#include "store/test_fixture.h"
#include "testkit/error_text.h"

namespace tavrel::store {
namespace {

using testing::StoreTest;
using testkit::ErrorText;
using Strings = std::vector<std::string>;

StoredGrant Grant(std::string id, std::string account, std::string share, int64_t received,
                  std::string state = "active") {
  return {std::move(id), std::move(account), std::move(share), 3, {1, 2, 3}, "c2ln", 0, std::move(state), 1, received};
}

Strings GrantIds(const std::vector<StoredGrant>& gs) {
  Strings out;
  for (const auto& g : gs) out.push_back(g.id);
  return out;
}

TEST_F(StoreTest, CameraGroupNamesIgnoreCaseAndMembersAreASet) {
  PutCameraGroup(*store_, {"cg_b", "Garden", {"c3", "c1", "c3"}, 10});
  PutCameraGroup(*store_, {"cg_a", "attic", {}, 20});
  // Renaming a group to its own name in another case is no clash.
  PutCameraGroup(*store_, {"cg_b", "GARDEN", {"c2", "c1"}, 99});
  const Sentinel* sentinel = nullptr;
  EXPECT_EQ(ErrorText(
                [&] {
                  PutCameraGroup(*store_, {"cg_c", "garden", {"c9"}, 30});
                },
                &sentinel),
            "store: name taken");
  EXPECT_EQ(sentinel, &kErrNameTaken);
  EXPECT_EQ(Int("SELECT count(*) FROM camera_group_members WHERE group_id = 'cg_c'"), 0);

  auto groups = CameraGroups(*store_);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].id, "cg_a");
  EXPECT_TRUE(groups[0].cameras.empty());
  EXPECT_EQ(groups[1].name, "GARDEN");
  EXPECT_EQ(groups[1].created_ms, 10);
  EXPECT_EQ(groups[1].cameras, (Strings{"c1", "c2"}));
  EXPECT_EQ(GetCameraGroup(*store_, "cg_b").cameras, (Strings{"c1", "c2"}));
  EXPECT_EQ(CountCameraGroups(*store_), 2);

  PutCameraGroup(*store_, {"cg_a", "attic", {"c2", "c5"}, 20});
  EXPECT_EQ(GroupCameras(*store_, {"cg_a", "cg_b", "cg_none"}), (Strings{"c1", "c2", "c5"}));
  EXPECT_TRUE(GroupCameras(*store_, {}).empty());

  DeleteCameraGroup(*store_, "cg_a");
  EXPECT_EQ(Int("SELECT count(*) FROM camera_group_members WHERE group_id = 'cg_a'"), 0);
  EXPECT_EQ(ErrorText([&] { DeleteCameraGroup(*store_, "cg_a"); }), "store: not found");
  EXPECT_EQ(ErrorText([&] { GetCameraGroup(*store_, "cg_a"); }), "store: not found");
}

TEST_F(StoreTest, GrantsListActiveRowsAndRevokeByShare) {
  PutGrant(*store_, Grant("g1", "acc_a", "sh_1", 30));
  PutGrant(*store_, Grant("g2", "acc_b", "sh_1", 20));
  PutGrant(*store_, Grant("g3", "acc_a", "", 10));
  PutGrant(*store_, Grant("g4", "acc_a", "sh_1", 5, "revoked"));
  StoredGrant newer = Grant("g3", "acc_a", "", 10);
  newer.version = UINT32_MAX;
  newer.not_after = 1'900'000'000;
  PutGrant(*store_, newer);
  StoredGrant g3 = GetGrant(*store_, "g3");
  EXPECT_EQ(g3.version, UINT32_MAX);
  EXPECT_EQ(g3.not_after, 1'900'000'000);
  EXPECT_EQ(g3.account_key, (base::Bytes{1, 2, 3}));
  EXPECT_EQ(g3.blob, "c2ln");

  EXPECT_EQ(GrantIds(Grants(*store_, "")), (Strings{"g3", "g2", "g1"}));
  EXPECT_EQ(GrantIds(Grants(*store_, "acc_a")), (Strings{"g3", "g1"}));

  RevokedShare r = RevokeShare(*store_, "sh_1", 77);
  EXPECT_EQ(r.ids, (Strings{"g1", "g2"}));
  EXPECT_FALSE(r.update_error);
  EXPECT_EQ(GrantIds(Grants(*store_, "")), (Strings{"g3"}));
  EXPECT_EQ(GetGrant(*store_, "g1").state, "revoked");
  EXPECT_EQ(GetGrant(*store_, "g1").received_ms, 77);
  EXPECT_EQ(GetGrant(*store_, "g4").received_ms, 5);
  EXPECT_TRUE(RevokeShare(*store_, "sh_1", 78).ids.empty());
  EXPECT_EQ(ErrorText([&] { GetGrant(*store_, "g9"); }), "store: not found");
}

TEST_F(StoreTest, RevokeShareNamesGrantsEvenWhenTheUpdateFails) {
  PutGrant(*store_, Grant("g1", "acc_a", "sh_1", 30));
  Exec("CREATE TRIGGER no_revoke BEFORE UPDATE ON grants BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  RevokedShare r = RevokeShare(*store_, "sh_1", 77);
  EXPECT_EQ(r.ids, (Strings{"g1"}));
  ASSERT_TRUE(r.update_error);
  EXPECT_EQ(ErrorText([&] { std::rethrow_exception(r.update_error); }), "disk full");
}

TEST_F(StoreTest, ViewLogPagesByStartAndId) {
  int64_t v1 = StartView(*store_, "g1", "acc", "c1", "rtc_1", 100);
  int64_t v2 = StartView(*store_, "g1", "acc", "c2", "rtc_2", 200);
  int64_t v3 = StartView(*store_, "g2", "acc", "c1", "rtc_3", 200);
  int64_t v4 = StartView(*store_, "g1", "acc", "c1", "rtc_4", 300);
  EXPECT_LT(v1, v2);
  EndView(*store_, v1, 150);
  EndView(*store_, v1, 999);
  auto first = ViewLog(*store_, {.limit = 10});
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[3].end_ms, 150);
  EXPECT_EQ(first[0].end_ms, 0);

  // Pages of one across the tie at 200, as a caller pages: the cursor of
  // the last row shown; cursor id 0 starts at the newest whatever the time.
  std::vector<int64_t> seen;
  ViewLogFilter f{.cursor_ms = 50, .cursor_id = 0, .limit = 1};
  for (;;) {
    auto page = ViewLog(*store_, f);
    if (page.empty()) break;
    seen.push_back(page[0].id);
    f.cursor_ms = page[0].start_ms;
    f.cursor_id = page[0].id;
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{v4, v3, v2, v1}));

  auto c1 = ViewLog(*store_, {.grant_id = "g1", .did = "c1", .limit = 10});
  ASSERT_EQ(c1.size(), 2u);
  EXPECT_EQ(c1[0].session, "rtc_4");

  EndAllViews(*store_, 500, 150);
  EXPECT_EQ(Int("SELECT count(*) FROM view_log"), 3);
  EXPECT_EQ(Int("SELECT count(*) FROM view_log WHERE end_ms = 500"), 3);
}

TEST_F(StoreTest, GrantBlockedFailsClosed) {
  EXPECT_FALSE(GrantBlocked(*store_, "g1"));
  SetGrantBlocked(*store_, "g1", true, 10);
  SetGrantBlocked(*store_, "g1", true, 20);
  EXPECT_TRUE(GrantBlocked(*store_, "g1"));
  EXPECT_EQ(Int("SELECT blocked_ms FROM grant_blocks"), 10);
  SetGrantBlocked(*store_, "g1", false, 30);
  SetGrantBlocked(*store_, "g1", false, 30);
  EXPECT_FALSE(GrantBlocked(*store_, "g1"));

  // A question that cannot be answered is an error, never "not blocked".
  Exec("DROP TABLE grant_blocks");
  EXPECT_EQ(ErrorText([&] { (void)GrantBlocked(*store_, "g1"); }), "no such table: grant_blocks");
}

TEST_F(StoreTest, SeenDeviceKeepsTheTenLatestNames) {
  for (int i = 0; i < 10; ++i) SeenDevice(*store_, "g1", "dev" + std::to_string(i), 100 + i);
  SeenDevice(*store_, "g2", "other", 1);
  SeenDevice(*store_, "g1", "dev0", 200);  // known name: only its time moves
  EXPECT_EQ(GrantDevices(*store_, "g1").size(), 10u);
  SeenDevice(*store_, "g1", "new", 201);
  auto devices = GrantDevices(*store_, "g1");
  ASSERT_EQ(devices.size(), 10u);
  EXPECT_EQ(devices[0].name, "new");
  EXPECT_EQ(devices[1].name, "dev0");
  EXPECT_EQ(devices[1].last_seen_ms, 200);
  EXPECT_EQ(devices.back().name, "dev2");  // dev1 was the oldest
  EXPECT_EQ(GrantDevices(*store_, "g2").size(), 1u);

  // Eleven names seen at one moment: the one just seen is among those kept.
  for (int i = 0; i < 11; ++i) SeenDevice(*store_, "g3", "z" + std::to_string(10 - i), 5);
  devices = GrantDevices(*store_, "g3");
  ASSERT_EQ(devices.size(), 10u);
  EXPECT_TRUE(std::any_of(devices.begin(), devices.end(), [](const GrantDevice& d) { return d.name == "z0"; }));

  SetGrantBlocked(*store_, "g1", true, 1);
  ClearGrants(*store_);
  EXPECT_EQ(Int("SELECT (SELECT count(*) FROM grants) + (SELECT count(*) FROM grant_blocks) + "
                "(SELECT count(*) FROM grant_devices)"),
            0);
}

}  // namespace
}  // namespace tavrel::store

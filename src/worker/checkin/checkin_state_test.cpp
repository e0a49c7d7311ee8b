#include "worker/checkin/checkin_state.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "checkin/errors.h"
#include "checkin/labels.h"
#include "store/checkins.h"
#include "store/test_fixture.h"

namespace tavrel::worker {
namespace {

class CheckinStateTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    state_ = std::make_unique<CheckinState>(*store_);
  }
  void TearDown() override {
    state_.reset();
    StoreTest::TearDown();
  }
  std::unique_ptr<CheckinState> state_;
};

TEST_F(CheckinStateTest, SealsUnderTheGalleryKeyAndOpensOnlyItsOwnField) {
  const std::string sealed = state_->Seal(checkin::kLabelCheckinName, "chk_1", "Anna");
  ASSERT_TRUE(sealed.starts_with("v1.")) << sealed;
  EXPECT_EQ(state_->Unseal(checkin::kLabelCheckinName, "chk_1", sealed), "Anna");
  EXPECT_EQ(state_->Unseal(checkin::kLabelCheckinName, "chk_2", sealed), "");
  EXPECT_EQ(state_->Unseal(checkin::kLabelPendingName, "chk_1", sealed), "");
  EXPECT_EQ(state_->Unseal(checkin::kLabelCheckinName, "chk_1", "Anna"), "") << "never sealed";
  EXPECT_EQ(state_->Seal(checkin::kLabelCheckinName, "chk_1", ""), "") << "empty stays empty";

  // The key is the store's gallery key: a second state over it opens too.
  CheckinState again(*store_);
  EXPECT_EQ(again.Unseal(checkin::kLabelCheckinName, "chk_1", sealed), "Anna");
  EXPECT_EQ(&state_->Sealer(), &state_->Sealer()) << "made once";
}

TEST_F(CheckinStateTest, MemberInfosOpensTheSealedFieldsInTheGivenOrder) {
  const std::string g = "grp_0123456789abcdef", a = "per_000000000000000a", b = "per_000000000000000b";
  const std::string rec = checkin::MemberRecordID(g, a);
  store::PutMemberInfo(*store_, {.group_id = g,
                                 .person_id = a,
                                 .external_id = state_->Seal(checkin::kLabelMemberExternalID, rec, "EMP-7"),
                                 .role = "cook",
                                 .consent_by = state_->Seal(checkin::kLabelMemberConsentBy, rec, "Owner"),
                                 .consent_written = true,
                                 .consent_purpose = state_->Seal(checkin::kLabelMemberConsentPurpose, rec, "time"),
                                 .consent_ms = 5,
                                 .joined_ms = 7});
  // Another group's row, and a row whose external id belongs to another record.
  store::PutMemberInfo(*store_, {.group_id = "grp_family", .person_id = b, .role = "x"});
  store::PutMemberInfo(
      *store_, {.group_id = g,
                .person_id = b,
                .external_id = state_->Seal(checkin::kLabelMemberExternalID, checkin::MemberRecordID(g, a), "EMP-7")});
  const json::Json got = state_->MemberInfos(g, {b, a, "per_000000000000000c"});
  const json::Json want = json::Parse(R"([
    {"person_id":"per_000000000000000b","external_id":null,"role":null,"consent":null,"joined_at_ms":null},
    {"person_id":"per_000000000000000a","external_id":"EMP-7","role":"cook",
     "consent":{"confirmed_by":"Owner","written":true,"purpose":"time","at_ms":5},"joined_at_ms":7},
    {"person_id":"per_000000000000000c","external_id":null,"role":null,"consent":null,"joined_at_ms":null}])");
  EXPECT_EQ(got, want) << got.dump();
}

// Rows written by hand or damaged: what does not open or is not a time
// reads as null, and the consent stays recorded.
TEST_F(CheckinStateTest, DamagedMemberRowsReadAsNull) {
  const std::string g = "grp_0123456789abcdef";
  Exec(
      "INSERT INTO group_member_info (group_id, person_id, external_id, consent_by, consent_purpose, joined_ms) "
      "VALUES (?, 'per_000000000000000a', 'v1.%%%', 'Owner in the clear', 'v1.AAAA', 'soon')",
      g);
  Exec("INSERT INTO group_member_info (group_id, person_id, joined_ms) VALUES (?, 'per_000000000000000b', -5)", g);
  const json::Json got = state_->MemberInfos(g, {"per_000000000000000a", "per_000000000000000b"});
  const json::Json want = json::Parse(R"([
    {"person_id":"per_000000000000000a","external_id":null,"role":null,
     "consent":{"confirmed_by":"","written":false,"purpose":null,"at_ms":0},"joined_at_ms":null},
    {"person_id":"per_000000000000000b","external_id":null,"role":null,"consent":null,"joined_at_ms":null}])");
  EXPECT_EQ(got, want) << got.dump();
}

TEST_F(CheckinStateTest, ForgetPersonKeepsAnonymisedOrDeletes) {
  for (const bool del : {false, true}) {
    const std::string p = del ? "per_00000000000000dd" : "per_00000000000000aa";
    store::PutMemberInfo(*store_, {.group_id = "grp_family", .person_id = p, .joined_ms = 1});
    store::PutCheckin(*store_, {.id = "chk_" + p, .person_id = p, .person_key = p, .kind = "in", .at_ms = 1});
    state_->ForgetPerson(p, del);
    state_->ForgetPerson(p, del);  // again: nothing left to do
    EXPECT_EQ(Int("SELECT COUNT(*) FROM group_member_info WHERE person_id = ?", p), 0);
    if (del) {
      EXPECT_EQ(Int("SELECT COUNT(*) FROM checkins WHERE id = ?", "chk_" + p), 0);
    } else {
      const auto kept = store::GetCheckin(*store_, "chk_" + p);
      EXPECT_EQ(kept.person_id, "");
      EXPECT_TRUE(kept.person_key.starts_with("anon_")) << kept.person_key;
    }
  }
}

}  // namespace
}  // namespace tavrel::worker

// The group audiences of rules and locks, through the worker's routes and
// its gallery.
#include "worker/people/audiences.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "store/events.h"
#include "store/locks.h"
#include "vision/gallery/store.h"
#include "worker/hub/api_testing.h"
#include "worker/recognition/recognition.h"

namespace tavrel::worker {
namespace {

using Strings = std::vector<std::string>;

constexpr char kMissing[] = "grp_00000000000000ff";

std::string PersonRule(const json::Json& trigger_extra) {
  json::Json trigger = {{"kind", "person_known"}};
  trigger.update(trigger_extra);
  return json::Dump(json::Json{{"trigger", trigger}, {"actions", json::Json::array({{{"kind", "notify"}}})}});
}

std::string ObjectLock(const json::Json& extra) {
  json::Json lock = {
      {"name", "Bike"}, {"kind", "object"}, {"shape", {{"box", {{"x", 0.1}, {"y", 0.1}, {"w", 0.2}, {"h", 0.2}}}}}};
  lock.update(extra);
  return json::Dump(lock);
}

class AudiencesTest : public CameraApiTest {
 protected:
  void SetUp() override {
    CameraApiTest::SetUp();
    PutMiCamera("101", "10.0.0.1", true);
    family_ = G().EnsureFamily("Family").id;
    staff_ = G().CreateGroupOf("Cleaners", "staff", true).id;
  }
  gallery::Store& G() { return *worker_->recognition().Gallery(); }
  ApiReply NewLock(const json::Json& extra) { return Call("POST", "/v1/cameras/101/locks", ObjectLock(extra)); }
  std::string family_, staff_;
};

TEST_F(AudiencesTest, ARuleNamingAMissingGroupIsRefusedAndNotStored) {
  const struct {
    json::Json trigger;
    std::string field;
  } refused[] = {
      {{{"group_ids", {kMissing}}}, "trigger.group_ids"},
      {{{"exclude_group_ids", {kMissing}}}, "trigger.exclude_group_ids"},
      {{{"group_ids", {staff_, kMissing}}, {"exclude_group_ids", {"grp_00000000000000fe"}}}, "trigger.group_ids"},
  };
  for (const auto& c : refused) {
    const ApiReply r = Call("POST", "/v1/rules", PersonRule(c.trigger));
    EXPECT_EQ(r.status, 422) << r.text;
    EXPECT_EQ(r.body["error"]["code"], "unknown_group");
    EXPECT_EQ(r.body["error"]["message"], c.field + " names a group the worker does not have");
    EXPECT_EQ(r.body["error"]["field"], c.field);
  }
  EXPECT_TRUE(store::Rules(Store()).empty());
  const ApiReply ok =
      Call("POST", "/v1/rules", PersonRule({{"group_ids", {staff_}}, {"exclude_group_ids", {family_}}}));
  EXPECT_EQ(ok.status, 201) << ok.text;
  // A group deleted later: replacing the rule is refused.
  const std::string custom = G().CreateGroupOf("Friends", "custom", true).id;
  const ApiReply with = Call("POST", "/v1/rules", PersonRule({{"exclude_group_ids", {custom}}}));
  ASSERT_EQ(with.status, 201) << with.text;
  G().DeleteGroup(custom);
  const ApiReply replaced =
      Call("PUT", "/v1/rules/" + with.body["id"].get<std::string>(), PersonRule({{"exclude_group_ids", {custom}}}));
  EXPECT_EQ(replaced.status, 422) << replaced.text;
  EXPECT_EQ(replaced.body["error"]["field"], "trigger.exclude_group_ids");
}

TEST_F(AudiencesTest, LockInputsAreCheckedAgainstTheGallery) {
  Strings seventeen;
  for (int i = 0; i < 17; ++i)
    seventeen.push_back("grp_00000000000000" + std::string(1, char('a' + i / 16)) + "0123456789abcdef"[i % 16]);
  const struct {
    json::Json ids;
    std::string code, message;
  } refused[] = {
      {seventeen, "invalid_request", "at most 16 exclude_group_ids"},
      {{staff_, staff_}, "invalid_request", "exclude_group_ids holds a malformed or repeated id"},
      {{"GRP_FAMILY"}, "invalid_request", "exclude_group_ids holds a malformed or repeated id"},
      {{kMissing}, "unknown_group", "exclude_group_ids names a group the worker does not have"},
  };
  for (const auto& c : refused) {
    const ApiReply r = NewLock({{"exclude_group_ids", c.ids}});
    EXPECT_EQ(r.status, 422) << c.ids.dump() << " " << r.text;
    EXPECT_EQ(r.body["error"]["code"], c.code) << c.ids.dump();
    EXPECT_EQ(r.body["error"]["message"], c.message) << c.ids.dump();
  }
}

// The audience table: what is stored and shown after each input.
TEST_F(AudiencesTest, ExcludedGroupsAndIncludeFamilyMoveTogether) {
  const ApiReply fam = NewLock({{"exclude_group_ids", {staff_, family_}}, {"include_family", true}});
  ASSERT_EQ(fam.status, 201) << fam.text;
  EXPECT_EQ(fam.body["include_family"], false);
  EXPECT_EQ(fam.body["exclude_group_ids"], json::Json({staff_, family_}));

  const ApiReply none = NewLock({{"exclude_group_ids", json::Json::array()}});
  ASSERT_EQ(none.status, 201) << none.text;
  EXPECT_EQ(none.body["exclude_group_ids"], json::Json::array());
  EXPECT_EQ(none.body["include_family"], true);

  const ApiReply staff = NewLock({{"exclude_group_ids", {staff_}}});
  ASSERT_EQ(staff.status, 201) << staff.text;
  const std::string patch = "/v1/cameras/101/locks/" + staff.body["id"].get<std::string>();
  const ApiReply off = Call("PATCH", patch, R"({"include_family":false})");
  ASSERT_EQ(off.status, 200) << off.text;
  EXPECT_EQ(off.body["exclude_group_ids"], json::Json({staff_, family_}));
  const ApiReply on = Call("PATCH", patch, R"({"include_family":true})");
  EXPECT_EQ(on.body["exclude_group_ids"], json::Json({staff_}));

  // Without a list: include_family alone decides, and the view lists every
  // group when the family does not count.
  const ApiReply plain = NewLock({{"include_family", false}});
  ASSERT_EQ(plain.status, 201) << plain.text;
  EXPECT_EQ(plain.body["exclude_group_ids"], json::Json({family_, staff_}));
  const std::string p = plain.body["id"];
  const ApiReply back = Call("PATCH", "/v1/cameras/101/locks/" + p, R"({"include_family":true})");
  ASSERT_EQ(back.status, 200) << back.text;
  EXPECT_EQ(back.body["exclude_group_ids"], json::Json::array());
  EXPECT_EQ(store::GetLock(Store(), p).definition.find("exclude_group_ids"), std::string::npos);
}

TEST_F(AudiencesTest, LockAdmitsAllButPeopleOfExcludedGroups) {
  const std::string cleaner = G().CreatePerson("Carla", true).id;
  G().AddToGroup(staff_, cleaner);
  const std::string relative = G().CreatePerson("Rita", true).id;
  G().AddToGroup(family_, relative);
  const std::string listed = NewLock({{"exclude_group_ids", {staff_}}}).body["id"];
  const std::string unlisted = NewLock({{"include_family", false}}).body["id"];
  const std::string gone = NewLock({{"exclude_group_ids", {staff_}}}).body["id"];
  ASSERT_EQ(Call("DELETE", "/v1/cameras/101/locks/" + gone).status, 204);
  const std::string damaged = NewLock({{"exclude_group_ids", {staff_}}}).body["id"];
  Store().Run([&](store::Db& db) { db.Run("UPDATE locks SET definition = '{not json' WHERE id = ?", damaged); });
  const struct {
    std::string lock, person;
    bool admitted;
  } cases[] = {
      {listed, cleaner, false},
      {listed, relative, true},
      {listed, "per_0000000000000000", true},  // unknown to the gallery
      {listed, "", true},
      {"", cleaner, true},
      {unlisted, cleaner, true},  // the armed lock decides
      {gone, cleaner, true},
      {damaged, cleaner, true},
      {"lock_0000000000000000", cleaner, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LockAdmits(Store(), &G(), c.lock, c.person), c.admitted) << c.lock << " " << c.person;
  }
  EXPECT_FALSE(ExcludedByGroups(nullptr, cleaner, {staff_})) << "no gallery: nobody's groups";
  EXPECT_EQ(MissingGroup(nullptr, {staff_}), staff_);
  EXPECT_EQ(MissingGroup(&G(), {}), "");
}

}  // namespace
}  // namespace tavrel::worker

// The groups routes through the worker's own route table, with the gallery
// recognition opens.
#include "worker/people/group_routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "store/checkins.h"
#include "vision/gallery/store.h"
#include "worker/hub/api_testing.h"
#include "worker/people/group_extra.h"
#include "worker/recognition/recognition.h"

namespace tavrel::worker {
namespace {

using Strings = std::vector<std::string>;

class GroupRoutesTest : public CameraApiTest {
 protected:
  void SetUp() override {
    CameraApiTest::SetUp();
    family_ = G().EnsureFamily("Family").id;
  }
  gallery::Store& G() { return *worker_->recognition().Gallery(); }
  ApiReply Create(const json::Json& body) { return Call("POST", "/v1/groups", json::Dump(body)); }
  std::string NewGroup(const std::string& name, const std::string& kind = "custom") {
    const ApiReply r = Create({{"name", name}, {"kind", kind}});
    EXPECT_EQ(r.status, 201) << r.text;
    return r.body.is_object() ? r.body.value("id", "") : "";
  }
  Strings GroupsOf(const std::string& person) {
    Strings out;
    for (const auto& g : G().GroupsOf(person)) out.push_back(g.id);
    return out;
  }
  std::string family_;
};

TEST_F(GroupRoutesTest, CreateChecksKindNameAndExtras) {
  ASSERT_EQ(Create({{"name", "staff"}, {"kind", "staff"}}).status, 201);
  const struct {
    json::Json body;
    int status;
    std::string code, message;
  } cases[] = {
      {{{"name", "Kin"}, {"kind", "family"}},
       422,
       "invalid_request",
       "kind must be staff or custom (the family group exists already)"},
      {{{"name", ""}}, 422, "invalid_request", "name must be 1 to 64 characters"},
      {{{"kind", "custom"}}, 422, "invalid_request", "name must be 1 to 64 characters"},
      {{{"name", "Staff"}, {"kind", "staff"}}, 409, "name_taken", "a group with this name exists"},
      {{{"name", "Friends"}, {"expected_start", "07:30"}},
       422,
       "invalid_request",
       "expected_start is for staff groups"},
      {{{"name", "Cooks"}, {"kind", "staff"}, {"expected_start", "8:00"}},
       422,
       "invalid_request",
       "expected_start must be HH:MM"},
      {{{"name", "Cooks"}, {"kind", "staff"}, {"expected_start", "24:00"}},
       422,
       "invalid_request",
       "expected_start must be HH:MM"},
      {{{"name", "Friends"}, {"color", "#12abEG"}}, 422, "invalid_request", "color must be #RRGGBB"},
      {{{"name", "Friends"}, {"color", "12abEF"}}, 422, "invalid_request", "color must be #RRGGBB"},
      {{{"name", "Friends"}, {"icon", "Home"}},
       422,
       "invalid_request",
       "icon must be 1 to 32 letters or digits, starting with a lowercase letter"},
      {{{"name", "Friends"}, {"icon", "h" + std::string(32, 'a')}},
       422,
       "invalid_request",
       "icon must be 1 to 32 letters or digits, starting with a lowercase letter"},
      {{{"name", "Friends"}, {"icon", "home-2"}},
       422,
       "invalid_request",
       "icon must be 1 to 32 letters or digits, starting with a lowercase letter"},
      {{{"name", "Friends"}, {"members", json::Json::array()}},
       422,
       "invalid_request",
       "unknown field or wrong type in the request"},
  };
  for (const auto& c : cases) {
    const ApiReply r = Create(c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.text;
    EXPECT_EQ(r.body["error"]["code"], c.code) << c.body.dump();
    EXPECT_EQ(r.body["error"]["message"], c.message) << c.body.dump();
  }
  EXPECT_EQ(G().ListGroups().size(), 2u) << "only the family and staff";

  const ApiReply custom =
      Create({{"name", "Friends"}, {"color", "#12abEF"}, {"icon", "home2"}, {"expected_start", ""}});
  ASSERT_EQ(custom.status, 201) << custom.text;
  const json::Json& v = custom.body;
  EXPECT_EQ(v["kind"], "custom");
  EXPECT_EQ(v["alerts_as_known"], true);
  EXPECT_EQ(v["color"], "#12abEF");
  EXPECT_EQ(v["icon"], "home2");
  EXPECT_TRUE(v["expected_start"].is_null());
  EXPECT_EQ(v["members"], json::Json::array());
  EXPECT_EQ(v["member_info"], json::Json::array());
  const ApiReply cooks = Create({{"name", "Cooks"}, {"kind", "staff"}, {"expected_start", "23:59"}});
  ASSERT_EQ(cooks.status, 201) << cooks.text;
  EXPECT_EQ(cooks.body["expected_start"], "23:59");
  EXPECT_EQ(Store().Meta("group_expected_start:" + cooks.body["id"].get<std::string>()), "23:59");
}

TEST_F(GroupRoutesTest, UpdateKeepsWhatWasWrittenBeforeAFailure) {
  const std::string friends = NewGroup("Friends");
  NewGroup("Neighbours");
  const std::string path = "/v1/groups/" + friends;
  const ApiReply taken = Call("PUT", path, R"({"name":"NEIGHBOURS","color":"#000000"})");
  EXPECT_EQ(taken.status, 409) << taken.text;
  EXPECT_EQ(taken.body["error"]["code"], "name_taken");
  EXPECT_EQ(Call("GET", path).body["color"], "#000000") << "the colour changed all the same";

  const ApiReply known = Call("PUT", "/v1/groups/" + family_, R"({"alerts_as_known":false})");
  EXPECT_EQ(known.status, 422);
  EXPECT_EQ(known.body["error"]["message"], "the family group always counts as known");
  const ApiReply fam = Call("PUT", "/v1/groups/" + family_, R"({"alerts_as_known":true,"name":"Home","icon":"house"})");
  ASSERT_EQ(fam.status, 200) << fam.text;
  EXPECT_EQ(fam.body["name"], "Home");
  EXPECT_EQ(fam.body["icon"], "house");

  const ApiReply cleared = Call("PUT", path, R"({"color":"","alerts_as_known":false})");
  ASSERT_EQ(cleared.status, 200) << cleared.text;
  EXPECT_TRUE(cleared.body["color"].is_null());
  EXPECT_EQ(cleared.body["alerts_as_known"], false);

  const struct {
    std::string target, body;
    int status;
    std::string message;
  } cases[] = {
      {"/v1/groups/grp_0000000000000000", "{}", 404, "no such group"},
      {"/v1/groups/GRP_FAMILY", "{}", 404, "no such group"},
      {path, R"({"name":""})", 422, "name must be 1 to 64 characters"},
      {path, R"({"expected_start":"07:00"})", 422, "expected_start is for staff groups"},
      {path, R"({"kind":"staff"})", 422, "unknown field or wrong type in the request"},
      {"/v1/groups/grp_x", R"({"kind":"staff"})", 422, "unknown field or wrong type in the request"},
  };
  for (const auto& c : cases) {
    const ApiReply r = Call("PUT", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << " " << r.text;
    EXPECT_EQ(r.body["error"]["message"], c.message) << c.target << " " << c.body;
  }
  EXPECT_EQ(Call("GET", "/v1/groups/grp_family").body["id"], "grp_family");
  EXPECT_EQ(Call("GET", "/v1/groups/GRP_family").status, 404);
}

TEST_F(GroupRoutesTest, DeleteMovesLastGroupMembersToTheFamilyAndForgetsTheGroup) {
  const std::string friends = NewGroup("Friends"), cooks = NewGroup("Cooks", "staff");
  ASSERT_EQ(Call("PUT", "/v1/groups/" + friends, R"({"color":"#aabbcc","icon":"star"})").status, 200);
  const std::string only = G().CreatePerson("Olga", true).id, both = G().CreatePerson("Bert", true).id;
  G().AddToGroup(friends, only);
  G().AddToGroup(friends, both);
  G().AddToGroup(cooks, both);
  store::PutMemberInfo(Store(), {.group_id = friends, .person_id = only, .role = "pal", .joined_ms = 3});
  const ApiReply protected_ = Call("DELETE", "/v1/groups/" + family_);
  EXPECT_EQ(protected_.status, 409);
  EXPECT_EQ(protected_.body["error"]["code"], "protected");
  EXPECT_EQ(protected_.body["error"]["message"], "the family group cannot be deleted");

  EXPECT_EQ(Call("DELETE", "/v1/groups/" + friends).status, 204);
  EXPECT_EQ(GroupsOf(only), Strings{family_});
  EXPECT_EQ(GroupsOf(both), Strings{cooks});
  EXPECT_TRUE(store::MemberInfos(Store()).empty());
  EXPECT_EQ(Store().Meta("group_color:" + friends), "");
  EXPECT_EQ(Store().Meta("group_icon:" + friends), "");
  EXPECT_EQ(Call("DELETE", "/v1/groups/" + friends).body["error"]["message"], "no such group");
}

TEST_F(GroupRoutesTest, ListsEveryGroupWithMembersAndTheirInformation) {
  const std::string cooks = NewGroup("Cooks", "staff");
  const std::string a = G().CreatePerson("Ann", true).id, b = G().CreatePerson("Bo", true).id;
  G().AddToGroup(cooks, a);
  G().AddToGroup(cooks, b);
  store::PutMemberInfo(Store(), {.group_id = cooks, .person_id = b, .role = "chef", .joined_ms = 9});
  // Stored extras that are not of their form read as not set.
  Store().SetMeta("group_color:" + cooks, "red");
  Store().SetMeta("group_expected_start:" + cooks, "25:00");
  const ApiReply r = Call("GET", "/v1/groups?limit=1");
  ASSERT_EQ(r.status, 200) << r.text;
  ASSERT_EQ(r.body["items"].size(), 2u);
  EXPECT_TRUE(r.body["next"].is_null());
  const json::Json& g = r.body["items"][1];
  EXPECT_EQ(g["id"], cooks);
  EXPECT_EQ(g["members"], json::Json({a, b}));
  EXPECT_TRUE(g["color"].is_null());
  EXPECT_TRUE(g["expected_start"].is_null());
  ASSERT_EQ(g["member_info"].size(), 2u);
  EXPECT_TRUE(g["member_info"][0]["role"].is_null());
  EXPECT_EQ(g["member_info"][1]["role"], "chef");
  EXPECT_EQ(g["member_info"][1]["joined_at_ms"], 9);
}

TEST_F(GroupRoutesTest, ExtrasUseOnlyWellFormedGroupIDsAsKeys) {
  EXPECT_THROW(SaveGroupExtra(Store(), "grp_x:y", {.expected_start = std::nullopt, .color = "#000000", .icon = {}}),
               Error);
  Store().SetMeta("group_color:../x", "#000000");
  EXPECT_FALSE(GroupExtra(Store(), "../x").color.has_value());
  SaveGroupExtra(Store(), family_, {.expected_start = std::nullopt, .color = "#010203", .icon = std::nullopt});
  EXPECT_EQ(GroupExtra(Store(), family_).color, "#010203");
}

}  // namespace
}  // namespace tavrel::worker

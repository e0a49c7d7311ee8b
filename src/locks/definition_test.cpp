#include "locks/definition.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "locks/apply.h"
#include "locks/locks_testing.h"

namespace tavrel::locks {
namespace {

using json::Json;

constexpr char kLock[] = "lock_00112233445566aa";

LockDef WithHook() {
  LockDef def = Defaults();
  Apply(def,
        ParseInput(Json::parse(R"({"name":"Bike","kind":"object","shape":{"box":{"x":0.1,"y":0.1,"w":0.2,"h":0.2}},)"
                               R"("actions":[{"kind":"http_post","url":"https://h/hook?token=abc",)"
                               R"("headers":{"Authorization":"Bearer s3cret","X-Plain":"visible"}}]})")));
  return def;
}

TEST(DefinitionTest, StoredMembersInOrderWithDefaults) {
  LockDef def = Defaults();
  Apply(def, ParseInput(
                 Json::parse(R"({"name":"Bike","kind":"object","shape":{"box":{"x":0.1,"y":0.1,"w":0.2,"h":0.2}}})")));
  EXPECT_EQ(MarshalPlain(def),
            R"({"name":"Bike","kind":"object","shape":{"box":{"h":0.2,"w":0.2,"x":0.1,"y":0.1}},"class":null,)"
            R"("triggers":{"moved":true,"removed":true,"entered":false,"touched":true,)"
            R"("loitering":{"enabled":false,"seconds":5},"occluded":{"enabled":false,"seconds":10},"distance_m":0.5},)"
            R"("sensitivity":"medium","include_family":false,"schedule":{"mode":"always"},"cooldown_seconds":120,)"
            R"("actions":[],"created_from":"drawn"})");
  def.exclude_group_ids.emplace();
  def.own_reference = true;
  std::string text = MarshalPlain(def);
  EXPECT_NE(text.find(R"("include_family":false,"exclude_group_ids":[],"schedule")"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(R"("created_from":"drawn","own_reference":true})")) << text;
}

TEST(DefinitionTest, SecretsAreSealedAndOpenOnlyForTheirLock) {
  LockDef def = WithHook();
  std::string stored = Marshal(def, kLock, TestSecrets());
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  EXPECT_EQ(stored.find("abc"), std::string::npos);
  EXPECT_NE(stored.find("visible"), std::string::npos);
  EXPECT_EQ(stored.find("Bearer"), std::string::npos);
  EXPECT_NE(stored.find(rules::kSealedPrefix), std::string::npos);
  EXPECT_FALSE(HasPlainSecret(stored));

  EXPECT_EQ(Decode(stored, kLock, &TestSecrets()), def);
  // Another lock's id, or no sealer, reads the mask.
  LockDef moved = Decode(stored, "lock_ffffffffffffffff", &TestSecrets());
  EXPECT_EQ(moved.actions[0].headers["Authorization"], rules::kMask);
  EXPECT_EQ(Decode(stored, kLock, nullptr).actions[0].headers["Authorization"], rules::kMask);
}

TEST(DefinitionTest, ClearValuesStoredBeforeReadUnchangedAndSealOnTheNextWrite) {
  LockDef def = WithHook();
  std::string clear = MarshalPlain(def);
  LockDef read = Decode(clear, kLock, &TestSecrets());
  EXPECT_EQ(read, def);
  EXPECT_TRUE(HasPlainSecret(clear));
  EXPECT_FALSE(HasPlainSecret("not json"));
  std::string resealed = Marshal(read, kLock, TestSecrets());
  EXPECT_EQ(resealed.find("s3cret"), std::string::npos);
  EXPECT_EQ(Decode(resealed, kLock, &TestSecrets()), def);
}

TEST(DefinitionTest, MaskedValuesSentBackKeepTheStoredOnes) {
  LockDef stored = WithHook();
  std::vector<rules::Action> shown = MaskedActions(stored.actions);
  EXPECT_EQ(shown[0].headers["Authorization"], "Bearer \u2022\u2022\u2022\u2022");
  EXPECT_EQ(shown[0].headers["X-Plain"], "visible");
  EXPECT_EQ(shown[0].url, "https://h/hook?token=\u2022\u2022\u2022\u2022");
  std::vector<rules::Action> back = shown;
  KeepSecrets(back, stored.actions);
  EXPECT_EQ(back, stored.actions);
  // A new url gives up the stored secrets.
  std::vector<rules::Action> elsewhere = shown;
  elsewhere[0].url = "https://other/hook";
  KeepSecrets(elsewhere, stored.actions);
  EXPECT_EQ(elsewhere[0].headers["Authorization"], "Bearer \u2022\u2022\u2022\u2022");
}

TEST(DefinitionTest, InputIsReadStrictly) {
  auto refusal = [](const char* body) -> std::string {
    try {
      ParseInput(Json::parse(body));
      return "accepted";
    } catch (const json::DecodeError& e) {
      return e.what();
    }
  };
  EXPECT_EQ(refusal(R"({"name":"a","colour":"red"})"), "json: unknown field \"colour\"");
  EXPECT_NE(refusal(R"({"actions":[{"kind":"notify","loud":true}]})"), "accepted");
  EXPECT_NE(refusal(R"({"armed":"yes"})"), "accepted");
  EXPECT_NE(refusal(R"({"cooldown_seconds":1.5})"), "accepted");
  EXPECT_NE(refusal("[]"), "accepted");
  // Null counts as absent everywhere.
  LockInput in = ParseInput(Json::parse(R"({"name":null,"shape":null,"triggers":null,"class":null,"armed":null})"));
  EXPECT_EQ(in, LockInput{});
}

TEST(DefinitionTest, StoredDefinitionsReadLeniently) {
  LockDef def =
      Decode(R"({"name":"Old","kind":"zone","future":1,"triggers":{"moved":true,"later":2}})", kLock, nullptr);
  EXPECT_EQ(def.name, "Old");
  EXPECT_TRUE(def.triggers.moved);
  EXPECT_FALSE(def.triggers.distance_m.has_value());
  EXPECT_EQ(def.cooldown_seconds, 0);
  EXPECT_THROW(Decode(R"({"name":5})", kLock, nullptr), json::DecodeError);
  EXPECT_THROW(Decode("not json", kLock, nullptr), json::DecodeError);
}

}  // namespace
}  // namespace tavrel::locks

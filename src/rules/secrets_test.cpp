#include "rules/secrets.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "rules/rule_json.h"

namespace tavrel::rules {
namespace {

const std::vector<uint8_t> kKey(32, 7);
const std::string kM(kMask);

Rule TwoPosts() {
  Rule r;
  r.id = "rule_000000000000000a";
  for (const char* token : {"Bearer one", "Bearer two"}) {
    Action a;
    a.kind = "http_post";
    a.url = "https://h/x";
    a.headers = {{"Authorization", token}, {"Content-Type", "text/plain"}};
    r.actions.push_back(a);
  }
  return r;
}

std::string HeaderOf(const std::string& definition, size_t action, const char* name) {
  return json::Parse(definition)["actions"][action]["headers"][name].get<std::string>();
}

TEST(SecretsTest, SealsSecretHeadersBoundToRuleActionAndName) {
  Secrets secrets(kKey);
  Rule r = TwoPosts();
  r.actions[1].headers["X-Api-Key"] = "";
  std::string stored = secrets.Marshal(r);
  EXPECT_TRUE(HeaderOf(stored, 0, "Authorization").starts_with(kSealedPrefix));
  EXPECT_EQ(HeaderOf(stored, 0, "Content-Type"), "text/plain");
  EXPECT_TRUE(HeaderOf(stored, 1, "X-Api-Key").starts_with(kSealedPrefix));  // empty values too
  EXPECT_EQ(r.actions[0].headers["Authorization"], "Bearer one");  // the caller's rule is untouched
  EXPECT_EQ(stored.find("Bearer one"), std::string::npos);
  EXPECT_NE(secrets.Marshal(r), stored);  // fresh nonces

  EXPECT_EQ(Unmarshal(stored, "", &secrets), r);
  EXPECT_EQ(Unmarshal(secrets.Marshal(Unmarshal(stored, "", &secrets)), "", &secrets), r);

  Rule elsewhere = Unmarshal(stored, "rule_000000000000000b", &secrets);
  EXPECT_EQ(elsewhere.id, "rule_000000000000000b");
  EXPECT_EQ(elsewhere.actions[0].headers["Authorization"], kM);

  json::Json doc = json::Parse(stored);
  std::swap(doc["actions"][0], doc["actions"][1]);
  Rule swapped = Unmarshal(json::Dump(doc), "", &secrets);
  EXPECT_EQ(swapped.actions[0].headers["Authorization"], kM);
  EXPECT_EQ(swapped.actions[1].headers["Authorization"], kM);

  doc = json::Parse(stored);
  doc["actions"][0]["headers"]["authorization"] = doc["actions"][0]["headers"]["Authorization"];
  doc["actions"][0]["headers"].erase("Authorization");
  EXPECT_EQ(Unmarshal(json::Dump(doc), "", &secrets).actions[0].headers["authorization"], "Bearer one");

  Secrets other(std::vector<uint8_t>(32, 8));
  EXPECT_EQ(Unmarshal(stored, "", &other).actions[0].headers["Authorization"], kM);
  EXPECT_EQ(Unmarshal(stored, "", nullptr).actions[0].headers["Authorization"], kM);
  EXPECT_EQ(Unmarshal(stored, "", nullptr).actions[0].headers["Content-Type"], "text/plain");
}

TEST(SecretsTest, SealsQueryValuesNamedLikeSecrets) {
  Secrets secrets(kKey);
  Rule r = TwoPosts();
  r.actions[0].url = "https://h/x?token=abc&cam=1";
  std::string stored = secrets.Marshal(r);
  EXPECT_EQ(stored.find("token=abc"), std::string::npos);
  EXPECT_NE(stored.find("&cam=1"), std::string::npos);
  EXPECT_EQ(Unmarshal(stored, "", &secrets), r);
  EXPECT_FALSE(HasPlainSecret(Unmarshal(stored)));  // as stored: nothing left in the clear
  EXPECT_EQ(Unmarshal(stored, "", nullptr).actions[0].url, "https://h/x?token=" + kM + "&cam=1");
  EXPECT_EQ(Unmarshal(stored, "rule_000000000000000b", &secrets).actions[0].url, "https://h/x?token=" + kM + "&cam=1");
  Rule only_url = TwoPosts();
  only_url.actions = {only_url.actions[0]};
  only_url.actions[0].headers.clear();
  only_url.actions[0].url = "https://h/x?key=1";
  EXPECT_TRUE(HasPlainSecret(only_url));
}

TEST(SecretsTest, DamagedSealedValuesReadAsTheMask) {
  Secrets secrets(kKey);
  std::string good = secrets.Seal("v", std::string("rule_x\0" "0\0" "authorization", 22));
  for (std::string damaged : {std::string(kSealedPrefix) + "!!!", std::string(kSealedPrefix), std::string(kSealedPrefix) + "AAAA",
                              good.substr(0, good.size() - 2)}) {
    Rule r = TwoPosts();
    r.actions[0].headers["Authorization"] = damaged;
    Rule back = Unmarshal(Marshal(r), "", &secrets);
    EXPECT_EQ(back.actions[0].headers["Authorization"], kM) << damaged;
  }
}

TEST(SecretsTest, KeyLengthAndPlainSecrets) {
  try {
    Secrets bad(std::vector<uint8_t>(31));
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "rules: secrets key must be 32 bytes");
  }
  Rule r = TwoPosts();
  EXPECT_TRUE(HasPlainSecret(r));
  r.actions[0].headers["Authorization"] = "";
  r.actions[1].headers["Authorization"] = std::string(kSealedPrefix) + "x";
  EXPECT_FALSE(HasPlainSecret(r));
}

}  // namespace
}  // namespace tavrel::rules

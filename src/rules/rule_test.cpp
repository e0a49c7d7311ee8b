#include "rules/rule.h"

#include <gtest/gtest.h>

namespace tavrel::rules {
namespace {

const std::string kM(kMask);

TEST(RuleTest, SecretHeadersAndTheirMasks) {
  for (const char* secret : {"X-Api-Key", "Cookie", "X-Session-Id", "Authorization", "proxy-authorization",
                             "X-Auth-User", "Sessionid", "X-Signature", "my_password", "X-Token"}) {
    EXPECT_TRUE(SecretHeader(secret)) << secret;
  }
  for (const char* plain : {"Content-Type", "Accept", "X-Device"}) EXPECT_FALSE(SecretHeader(plain)) << plain;

  EXPECT_EQ(MaskValue("Bearer abc.def"), "Bearer " + kM);
  EXPECT_EQ(MaskValue("token"), kM);
  EXPECT_EQ(MaskValue("seventeen-bytes-x rest"), kM);
  EXPECT_EQ(MaskValue("sixteen-bytes-xx rest"), "sixteen-bytes-xx " + kM);
  EXPECT_EQ(MaskValue("a=b rest"), kM);
  EXPECT_EQ(MaskValue("Basic: rest"), kM);
  EXPECT_EQ(kMask.size(), 12u);
}

Rule WithPost(std::string url, std::map<std::string, std::string> headers) {
  Rule r;
  Action a;
  a.kind = "http_post";
  a.url = std::move(url);
  a.headers = std::move(headers);
  r.actions.push_back(a);
  return r;
}

TEST(RuleTest, MaskedLeavesTheStoredRuleAlone) {
  Rule stored = WithPost("https://h/x", {{"Authorization", "Bearer s3cret"}, {"Content-Type", "text/plain"}});
  Rule shown = Masked(stored);
  EXPECT_EQ(shown.actions[0].headers["Authorization"], "Bearer " + kM);
  EXPECT_EQ(shown.actions[0].headers["Content-Type"], "text/plain");
  EXPECT_EQ(stored.actions[0].headers["Authorization"], "Bearer s3cret");
  EXPECT_TRUE(HasMaskedSecret(shown));
  EXPECT_FALSE(HasMaskedSecret(stored));
}

TEST(RuleTest, KeepSecretsRestoresOnlyAnUnchangedMaskInPlace) {
  Rule stored = WithPost("https://h/x", {{"Authorization", "Bearer s3cret"}, {"X-Key", "k"}});
  struct Case {
    const char* what;
    Rule next;
    bool restored;
  } cases[] = {
      {"same place", WithPost("https://h/x", {{"Authorization", "Bearer " + kM}}), true},
      {"url changed", WithPost("https://h/y", {{"Authorization", "Bearer " + kM}}), false},
      {"mask form differs", WithPost("https://h/x", {{"Authorization", kM}}), false},
      {"name case differs", WithPost("https://h/x", {{"authorization", "Bearer " + kM}}), false},
  };
  for (auto& c : cases) {
    KeepSecrets(c.next, stored);
    auto value = c.next.actions[0].headers.begin()->second;
    EXPECT_EQ(value == "Bearer s3cret", c.restored) << c.what;
    EXPECT_EQ(HasMaskedSecret(c.next), !c.restored) << c.what;
  }
  Rule moved = WithPost("https://h/z", {});
  moved.actions.push_back(WithPost("https://h/x", {{"Authorization", "Bearer " + kM}}).actions[0]);
  KeepSecrets(moved, stored);
  EXPECT_TRUE(HasMaskedSecret(moved));
  Rule other_kind = WithPost("https://h/x", {{"X-Key", kM}});
  other_kind.actions[0].kind = "sound";
  KeepSecrets(other_kind, stored);
  EXPECT_TRUE(HasMaskedSecret(other_kind));
}

TEST(RuleTest, QueryValuesNamedLikeSecretsAreMaskedAndKept) {
  Rule stored = WithPost("https://h/x?api_key=k1&cam={{camera}}&Token=t2#frag", {});
  Rule shown = Masked(stored);
  EXPECT_EQ(shown.actions[0].url, "https://h/x?api_key=" + kM + "&cam={{camera}}&Token=" + kM + "#frag");
  EXPECT_TRUE(HasMaskedSecret(shown));
  EXPECT_FALSE(HasMaskedSecret(stored));

  Rule back = shown;
  KeepSecrets(back, stored);
  EXPECT_EQ(back.actions[0].url, stored.actions[0].url);
  EXPECT_FALSE(HasMaskedSecret(back));

  Rule edited = shown;
  edited.actions[0].url = "https://h/y?api_key=" + kM;
  KeepSecrets(edited, stored);
  EXPECT_TRUE(HasMaskedSecret(edited));  // refused by the caller: the secret must be sent again
  EXPECT_EQ(MapSecretQuery("https://h/x", [](auto, auto) { return std::string("!"); }), "https://h/x");
  EXPECT_EQ(MapSecretQuery("https://h/x?a=1&&secret", [](auto, auto) { return std::string("!"); }), "https://h/x?a=1&&secret");
}

TEST(RuleTest, SmallAccessors) {
  Rule r;
  r.enabled = true;
  r.trigger.kind = "animal";
  EXPECT_EQ(AnimalsNeeded(r), (std::vector<std::string>{"dog", "cat"}));
  r.trigger.labels = {"horse"};
  EXPECT_EQ(AnimalsNeeded(r), (std::vector<std::string>{"horse"}));
  r.enabled = false;
  EXPECT_TRUE(AnimalsNeeded(r).empty());
  r.enabled = true;
  r.trigger.kind = "vehicle";
  EXPECT_TRUE(AnimalsNeeded(r).empty());

  using std::chrono::milliseconds;
  r.speed = "balanced";
  EXPECT_EQ(AlertDelay(r, milliseconds(9000)), milliseconds(1500));
  r.speed = "instant";
  EXPECT_EQ(AlertDelay(r, milliseconds(9000)), milliseconds(500));
  r.speed = "accurate";
  EXPECT_EQ(AlertDelay(r, milliseconds(9000)), milliseconds(3000));
  r.speed = "warp";
  EXPECT_EQ(AlertDelay(r, milliseconds(9000)), milliseconds(9000));

  Action a;
  EXPECT_EQ(Timeout(a), 5);
  a.timeout_seconds = 7;
  EXPECT_EQ(Timeout(a), 7);
  EXPECT_FALSE(SpeakerFields(a));
  a.volume = 0;
  EXPECT_TRUE(SpeakerFields(a));

  Trigger t;
  EXPECT_FALSE(HasAudience(t));
  t.exclude_group_ids = {"grp_family"};
  EXPECT_TRUE(HasAudience(t));
}

TEST(RuleTest, Identifiers) {
  std::string id = NewID();
  EXPECT_TRUE(ValidRuleID(id)) << id;
  EXPECT_NE(id, NewID());
  EXPECT_TRUE(ValidGroupID("grp_family"));
  EXPECT_FALSE(ValidGroupID("grp_Family"));
  EXPECT_TRUE(ValidAccountID("acc_Ab9"));
  EXPECT_FALSE(ValidAccountID("acc_"));
  EXPECT_FALSE(ValidAccountID("acc_a-b"));
  EXPECT_TRUE(ValidDetectionZoneID("front_door-1"));
  EXPECT_FALSE(ValidDetectionZoneID(std::string(65, 'a')));
  EXPECT_TRUE(ValidHeaderName("X-Custom_`|~"));
  EXPECT_FALSE(ValidHeaderName("X Custom"));
  EXPECT_FALSE(ValidHeaderName("X:Custom"));
}

}  // namespace
}  // namespace tavrel::rules

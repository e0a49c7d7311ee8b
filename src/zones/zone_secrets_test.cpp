#include "zones/zone_secrets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "rules/secrets.h"
#include "zones/zone_def_testing.h"
#include "zones/zone_validate.h"

namespace tavrel::zones {
namespace {

using json::Json;

const std::vector<uint8_t> kKey(32, 7);
constexpr char kZone[] = "rzn_00000000000000aa";

class ZoneSecretsTest : public ::testing::Test {
 protected:
  ZoneDef Build(const Json& body, const ZoneDef* prior = nullptr) {
    return ZoneDefFrom(prior, ParseZoneInput(body), lookups);
  }
  // The definition as the API reads it back after a write.
  ZoneDef Stored(const ZoneDef& def) { return OpenZone(kZone, SealZone(kZone, def, secrets), &secrets); }

  rules::Secrets secrets{kKey};
  testing::FakeLookups lookups = testing::LimitLookups();
};

TEST_F(ZoneSecretsTest, SealedUnderTheZoneAndOpenedBack) {
  const ZoneDef def = Build(testing::LimitBody());
  ASSERT_EQ(Flat(def).size(), 65u);
  const std::string text = SealZone(kZone, def, secrets);
  for (const char* plain : {"Bearer tok", "tok63", "\"own\""}) EXPECT_EQ(text.find(plain), std::string::npos) << plain;
  EXPECT_NE(text.find("\"Authorization\":\"sealed.v1."), std::string::npos);
  EXPECT_NE(text.find("\"Accept\":\"text/plain\""), std::string::npos) << "only secret headers are sealed";

  EXPECT_EQ(OpenZone(kZone, text, &secrets), def.WithLines());
  // Another zone's binding, or no sealer, opens nothing: the mask stands in.
  for (const ZoneDef& other : {OpenZone("rzn_00000000000000bb", text, &secrets), OpenZone(kZone, text, nullptr)}) {
    EXPECT_EQ(other.rules[7].actions[7].headers.at("Authorization"), std::string(rules::kMask));
    EXPECT_EQ(other.actions[0].headers.at("X-Api-Key"), std::string(rules::kMask));
  }
  EXPECT_THROW(OpenZone(kZone, "{\"name\":5}", &secrets), json::DecodeError);
  EXPECT_THROW(OpenZone(kZone, "not json", &secrets), json::DecodeError);
}

TEST_F(ZoneSecretsTest, SealedValuesAreBoundToTheirPositions) {
  const ZoneDef def = Build(testing::LimitBody());
  const std::string text = SealZone(kZone, def, secrets);
  // Swap two rules in the stored text: each one's sealed values now sit at
  // positions they were not sealed for.
  Json j = Json::parse(text);
  std::swap(j["rules"][0], j["rules"][1]);
  const ZoneDef moved = OpenZone(kZone, j.dump(), &secrets);
  EXPECT_EQ(moved.rules[0].actions[0].headers.at("Authorization"), std::string(rules::kMask));
  EXPECT_EQ(moved.rules[2].actions[0].headers.at("Authorization"), "Bearer tok16");
}

TEST_F(ZoneSecretsTest, TheViewSentBackKeepsEverySecret) {
  const ZoneDef stored = Stored(Build(testing::LimitBody()));
  const ZoneDef view = Masked(stored);
  EXPECT_EQ(view.actions[0].headers.at("Authorization"), "Bearer \u2022\u2022\u2022\u2022");
  EXPECT_EQ(view.rules[3].actions[2].headers.at("X-Api-Key"), std::string(rules::kMask));
  EXPECT_EQ(view.rules[3].actions[2].headers.at("Accept"), "text/plain");
  EXPECT_TRUE(HasMaskedSecret(view));
  EXPECT_FALSE(HasMaskedSecret(stored));
  // Nothing but the actions changes.
  ZoneDef unmasked = view;
  unmasked.actions = stored.actions;
  for (size_t i = 0; i < unmasked.rules.size(); ++i) unmasked.rules[i].actions = stored.rules[i].actions;
  EXPECT_EQ(unmasked, stored);

  // A replace with the view as its body.
  ZoneDef next = Build(ZoneDefJson(view), &stored);
  EXPECT_TRUE(HasMaskedSecret(next));
  KeepSecrets(next, stored);
  EXPECT_FALSE(HasMaskedSecret(next));
  EXPECT_EQ(next, stored.WithLines());
}

TEST_F(ZoneSecretsTest, MasksAreRestoredOnlyInPlace) {
  const ZoneDef stored = Stored(Build(testing::LimitBody()));
  const ZoneDef view = Masked(stored);
  struct Change {
    const char* what;
    void (*apply)(ZoneDef&);
  };
  const std::vector<Change> changes = {
      {"moved to another rule", [](ZoneDef& d) { std::swap(d.rules[0].actions[0], d.rules[1].actions[0]); }},
      {"moved within its rule", [](ZoneDef& d) { std::swap(d.rules[0].actions[0], d.rules[0].actions[1]); }},
      {"moved from the zone to a rule", [](ZoneDef& d) { std::swap(d.actions[0], d.rules[0].actions[0]); }},
      {"url changed", [](ZoneDef& d) { d.rules[0].actions[0].url += "x"; }},
      {"rule id changed", [](ZoneDef& d) { d.rules[0].id = "wr_00000000000000ff"; }},
  };
  for (const Change& c : changes) {
    ZoneDef next = view;
    c.apply(next);
    KeepSecrets(next, stored);
    EXPECT_TRUE(HasMaskedSecret(next)) << c.what;
  }
  // A secret sent again replaces the mask.
  ZoneDef next = view;
  std::swap(next.rules[0].actions[0], next.rules[1].actions[0]);
  for (auto* a : {&next.rules[0].actions[0], &next.rules[1].actions[0]}) {
    a->headers["Authorization"] = "Bearer new";
    a->headers["X-Api-Key"] = "new";
  }
  KeepSecrets(next, stored);
  EXPECT_FALSE(HasMaskedSecret(next));
}

TEST_F(ZoneSecretsTest, AMaskSentOnCreateStaysAMask) {
  for (const std::string& value :
       {std::string(rules::kMask), "Bearer " + std::string(rules::kMask), "x" + std::string(rules::kMask) + "y"}) {
    Json body = testing::MinimalBody();
    body["rules"] = {{{"objects", {{"people", Json::object()}}},
                      {"actions", {testing::SecretPost("https://hooks.example.com/x", "t")}}}};
    body["rules"][0]["actions"][0]["headers"]["Authorization"] = value;
    ZoneDef def = Build(body);
    // Nothing to keep on a create: the caller refuses the body.
    KeepSecrets(def, ZoneDef{});
    EXPECT_TRUE(HasMaskedSecret(def)) << value;
  }
  ZoneDef def = Build(testing::MinimalBody());
  EXPECT_FALSE(HasMaskedSecret(def));
}

TEST_F(ZoneSecretsTest, WithFlatKeepsPositionsPastTheList) {
  ZoneDef def = Build(testing::LimitBody());
  std::vector<rules::Action> flat = Flat(def);
  flat.resize(3);
  for (auto& a : flat) a.name = "changed";
  const ZoneDef out = WithFlat(def, flat);
  EXPECT_EQ(out.actions[0].name, "changed");
  EXPECT_EQ(out.rules[0].actions[1].name, "changed");
  EXPECT_EQ(out.rules[0].actions[2], def.rules[0].actions[2]);
  EXPECT_EQ(out.rules[7].actions, def.rules[7].actions);
}

}  // namespace
}  // namespace tavrel::zones

#include "worker/people/people_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/test_fixture.h"

namespace tavrel::worker {
namespace {

class PeopleSettingsTest : public store::testing::StoreTest {};

PeopleSettingValues With(void (*change)(PeopleSettingValues&)) {
  PeopleSettingValues v;
  change(v);
  return v;
}

TEST_F(PeopleSettingsTest, StoredValuesOverTheDefaults) {
  const PeopleSettingValues defaults;
  const std::vector<std::pair<std::string, PeopleSettingValues>> cases = {
      {"", defaults},
      {"{}", defaults},
      {R"({"cluster_unknown":false})", With([](PeopleSettingValues& v) { v.cluster_unknown = false; })},
      {R"({"auto_learn":false,"cluster_unknown":false,"unknown_retention_days":30,"learn_look":false,"x":1})",
       {false, false, 30, false}},
      {R"({"unknown_retention_days":1,"learn_look":null})",
       With([](PeopleSettingValues& v) { v.unknown_retention_days = 1; })},
      {R"({"unknown_retention_days":90})", With([](PeopleSettingValues& v) { v.unknown_retention_days = 90; })},
      // Out of range or unreadable: the defaults as a whole, not over them.
      {R"({"unknown_retention_days":0,"learn_look":false})", defaults},
      {R"({"unknown_retention_days":91,"auto_learn":false})", defaults},
      {R"({"unknown_retention_days":14.5})", defaults},
      {R"({"unknown_retention_days":"14"})", defaults},
      {R"({"auto_learn":false,"learn_look":"no"})", defaults},
      {"[]", defaults},
      {"not json", defaults},
  };
  for (const auto& [stored, want] : cases) {
    SCOPED_TRACE(stored);
    store_->SetMeta(kPeopleSettingsKey, stored);
    EXPECT_EQ(PeopleSettings(*store_), want);
  }
}

TEST_F(PeopleSettingsTest, AStoreThatFailsGivesTheDefaults) {
  store_->SetMeta(kPeopleSettingsKey, R"({"learn_look":false})");
  store_->Close();
  EXPECT_EQ(PeopleSettings(*store_), PeopleSettingValues{});
}

TEST(IdentityByTest, TheByFieldWhenItReads) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"by":"face","score":0.9})", "face"},
      {R"({"score":0.9})", ""},
      {R"({"by":3})", ""},
      {R"({"by":null})", ""},
      {R"(["by"])", ""},
      {"", ""},
      {"{", ""},
  };
  for (const auto& [identity, want] : cases) EXPECT_EQ(IdentityBy(identity), want) << identity;
}

}  // namespace
}  // namespace tavrel::worker

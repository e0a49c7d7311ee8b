#include "zones/zone_presets.h"

#include <gtest/gtest.h>

#include <string>

#include "zones/zone_def_testing.h"
#include "zones/zone_validate.h"

namespace tavrel::zones {
namespace {

using json::Json;

// A zone made from a template, as a client makes it.
ZoneDef FromTemplate(const ZonePreset& p) {
  Json body = Json::parse(p.template_body.dump());
  body.update(testing::MinimalBody());
  testing::FakeLookups lookups;
  return ZoneDefFrom(nullptr, ParseZoneInput(body), lookups);
}

TEST(ZonePresetsTest, FourTemplatesThatMakeValidZones) {
  const auto presets = ZonePresets();
  ASSERT_EQ(presets.size(), 4u);
  const Json reply = Json::parse(ZonePresetsReply().dump());
  EXPECT_TRUE(reply["next"].is_null());
  ASSERT_EQ(reply["items"].size(), 4u);
  EXPECT_EQ(reply["items"][0]["id"], "pool_after_hours");
  EXPECT_EQ(reply["items"][0]["name_loc_key"], "zone.preset.pool_after_hours.name");
  EXPECT_EQ(reply["items"][0]["description_loc_key"], "zone.preset.pool_after_hours.description");
  EXPECT_EQ(reply["items"][0]["siren"], true);

  const ZoneDef pool = FromTemplate(presets[0]);
  EXPECT_EQ(pool.schedule.open, (std::vector<OpenWindow>{{{}, "06:00", "22:00"}}));
  ASSERT_EQ(pool.rules.size(), 2u);
  EXPECT_EQ(pool.rules[0].actions.size(), 2u);
  EXPECT_EQ(pool.rules[0].actions[0].level, "time_sensitive");
  EXPECT_EQ(pool.rules[0].actions[1].kind, "pin");
  EXPECT_EQ(pool.rules[1].condition.kind, "occupied_at_close");

  EXPECT_EQ(presets[1].id, "storeroom_after_hours");
  const ZoneDef store = FromTemplate(presets[1]);
  EXPECT_EQ(store.schedule.open[0].days, (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(store.repeat_seconds, 120);
  EXPECT_FALSE(presets[1].template_body.contains("recognition_grace_seconds"));

  EXPECT_EQ(presets[2].id, "back_gate_night");
  const ZoneDef gate = FromTemplate(presets[2]);
  ASSERT_TRUE(gate.rules[0].objects.vehicles);
  EXPECT_EQ(gate.rules[0].objects.vehicles->labels.size(), 5u);

  EXPECT_EQ(presets[3].id, "garden_animals");
  EXPECT_FALSE(presets[3].siren);
  const ZoneDef garden = FromTemplate(presets[3]);
  EXPECT_EQ(garden.rules[0].schedule.mode, "always");
  EXPECT_EQ(garden.rules[0].repeat_seconds, 0);
  EXPECT_EQ(garden.rules[0].objects.animals->labels, (std::vector<std::string>{"dog", "cat"}));
  EXPECT_EQ(garden.rules[0].actions[0].level, "normal");
}

}  // namespace
}  // namespace tavrel::zones

#include "locks/view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "locks/locks_testing.h"

namespace tavrel::locks {
namespace {

using json::Json;

TEST(LockViewTest, TwentyMembersInOrder) {
  store::StoredLock row = RowOf("lock_0000000000000001", "cam1",
                                R"({"name":"Bike","kind":"object","shape":{"box":{"x":0.1,"y":0.2,"w":0.3,"h":0.4}},)"
                                R"("actions":[{"kind":"http_post","url":"https://h/","headers":{"X-Token":"t0ps"}}]})");
  row.state = "in_place";
  row.state_since = 1'700'000'000'999;
  LockDef def = Decode(row.definition, row.id, &TestSecrets());
  ViewParts parts;
  parts.armed_now = true;
  parts.exclude_group_ids = Json::array({"grp_family"});
  json::OrderedJson view = LockView(row, def, parts);
  std::vector<std::string> keys;
  for (const auto& [k, v] : view.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                            "did",
                                            "name",
                                            "kind",
                                            "sensitivity",
                                            "include_family",
                                            "cooldown_seconds",
                                            "created_from",
                                            "shape",
                                            "class",
                                            "triggers",
                                            "exclude_group_ids",
                                            "armed",
                                            "schedule",
                                            "actions",
                                            "state",
                                            "state_since",
                                            "auto_tuned",
                                            "open_incident",
                                            "reference"}));
  EXPECT_EQ(view["state"], "in_place");
  // Whole seconds, the remainder dropped.
  EXPECT_EQ(view["state_since"], 1'700'000'000);
  EXPECT_EQ(view["actions"][0]["headers"]["X-Token"], "\u2022\u2022\u2022\u2022");
  EXPECT_EQ(json::Dump(view).find("t0ps"), std::string::npos);
  EXPECT_EQ(view["exclude_group_ids"], json::OrderedJson::array({"grp_family"}));
  EXPECT_TRUE(view["class"].is_null());
  EXPECT_TRUE(view["auto_tuned"].is_null());
  EXPECT_EQ(Json::parse(view["shape"].dump()), Json::parse(R"({"box":{"x":0.1,"y":0.2,"w":0.3,"h":0.4}})"));
}

TEST(LockViewTest, StateShownByArmingAndTheAnalysis) {
  store::StoredLock row;
  row.state = "moved";
  row.state_since = 4'500;
  lock::Status live{"lock_x", lock::State::kOccluded, 9'999};
  EXPECT_EQ(StateShown(row, true, std::nullopt), (ShownState{"moved", 4}));
  EXPECT_EQ(StateShown(row, true, live), (ShownState{"occluded", 9}));
  // Armed but outside its window: disarmed, the since of the state it has.
  EXPECT_EQ(StateShown(row, false, live), (ShownState{"disarmed", 9}));
  EXPECT_EQ(StateShown(row, false, std::nullopt), (ShownState{"disarmed", 4}));
}

TEST(LockViewTest, TriggersShowTheirDefaultsAndUndecodableDefinitionsShowZeros) {
  store::StoredLock row = RowOf("lock_0000000000000002", "cam1", kBoxLock);
  LockDef def = Decode(row.definition, row.id, nullptr);
  def.triggers.distance_m.reset();
  def.triggers.occluded.seconds = 0;
  json::OrderedJson t = LockView(row, def, {})["triggers"];
  EXPECT_EQ(t["distance_m"], 0.5);
  EXPECT_EQ(t["occluded"]["seconds"], 10);

  json::OrderedJson zero = LockView(row, LockDef{}, {});
  EXPECT_EQ(zero["name"], "");
  EXPECT_TRUE(zero["shape"].is_null());
  EXPECT_TRUE(zero["schedule"].is_null());
  EXPECT_EQ(zero["actions"], json::OrderedJson::array());
  EXPECT_EQ(zero["state"], "disarmed");
  EXPECT_EQ(zero["armed"], true);
}

TEST(LockViewTest, ZoneShapesShowOutlineAndShapes) {
  store::StoredLock row = RowOf("lock_0000000000000003", "cam1",
                                R"({"name":"Drive","kind":"zone","triggers":{"moved":false,"removed":false,)"
                                R"("touched":false,"entered":true},"shape":{"include":[{"type":"rect","x":0.2,)"
                                R"("y":0.2,"w":0.4,"h":0.4}]}})");
  json::OrderedJson shape = LockView(row, Decode(row.definition, row.id, nullptr), {})["shape"];
  EXPECT_TRUE(shape.contains("polygon"));
  EXPECT_EQ(shape["shapes"][0]["mode"], "include");
}

}  // namespace
}  // namespace tavrel::locks

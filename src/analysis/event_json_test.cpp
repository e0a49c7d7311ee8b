#include "analysis/event_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"

namespace tavrel::analysis {
namespace {

using json::Json;

store::Event Row() {
  store::Event e;
  e.id = "evt_00000000000000aa";
  e.kind = "person_known";
  e.did = "c1";
  e.start_ms = 1'700'000'001'999;
  e.end_ms = 1'700'000'012'345;
  e.open = true;
  e.label = "person";
  e.person_id = "per_ann";
  e.group_ids = {"grp_family", "grp_x"};
  e.confidence = 0.9f;
  e.masked = true;
  e.identity = R"({"by":"face","face":0.91,"faces":3,"confidence":0.9})";
  e.snapshot = "events/2023/11/14/evt_00000000000000aa.jpg";
  e.pinned = true;
  return e;
}

std::string Name(const std::string& id) { return id == "c1" ? "Porch" : id == "per_ann" ? "Ann" : ""; }

TEST(EventJSONTest, HoldsTheNineteenKeysOfARow) {
  Json got = EventJSON(Row(), nullptr, Name, Name);
  Json want = {{"id", "evt_00000000000000aa"},
               {"kind", "person_known"},
               {"did", "c1"},
               {"camera", "Porch"},
               {"start", 1'700'000'001},
               {"end", 1'700'000'012},
               {"start_ms", 1'700'000'001'999},
               {"end_ms", 1'700'000'012'345},
               {"open", true},
               {"confidence", 0.9},
               {"masked", true},
               {"person", {{"id", "per_ann"}, {"name", "Ann"}}},
               {"groups", {"grp_family", "grp_x"}},
               {"identity", {{"by", "face"}, {"face", 0.91}, {"faces", 3}, {"confidence", 0.9}}},
               {"label", "person"},
               {"pinned", true},
               {"snapshot_url", "/v1/events/evt_00000000000000aa/snapshot"},
               {"clip", nullptr},
               {"lock", nullptr}};
  EXPECT_EQ(got, want);
  // The float32 confidence is written shortest, not as its widened double.
  EXPECT_THAT(json::Dump(got), ::testing::HasSubstr("\"confidence\":0.9,"));
}

TEST(EventJSONTest, AnEmptyRowGivesNullsAndAnEmptyGroupList) {
  store::Event e;
  e.id = "evt_00000000000000bb";
  e.did = "c2";
  e.start_ms = -1'500;
  Json got = EventJSON(e);
  EXPECT_EQ(got.size(), 19u);
  EXPECT_EQ(got["camera"], "c2");
  EXPECT_EQ(got["start"], -1);
  EXPECT_TRUE(got["person"].is_null());
  EXPECT_TRUE(got["snapshot_url"].is_null());
  EXPECT_TRUE(got["identity"].is_null());
  EXPECT_EQ(got["groups"], Json::array());
  EXPECT_EQ(json::Dump(got["groups"]), "[]");
}

TEST(EventJSONTest, NamesThatAreEmptyAreLeftOut) {
  auto none = [](const std::string&) { return std::string(); };
  Json got = EventJSON(Row(), nullptr, none, none);
  EXPECT_EQ(got["camera"], "c1");
  EXPECT_EQ(got["person"], Json({{"id", "per_ann"}}));
}

TEST(EventJSONTest, StoredIdentityThatIsNotJSONShowsAsNone) {
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  for (const std::string& text :
       {std::string("{\"by\":"), std::string("face"), std::string("{} {}"), std::string("\"\xff\""), deep}) {
    store::Event e = Row();
    e.identity = text;
    Json got = EventJSON(e);
    EXPECT_TRUE(got["identity"].is_null()) << text;
    EXPECT_EQ(got.size(), 19u);
  }
}

TEST(EventJSONTest, ActionsOnlyWhenARunListIsGiven) {
  std::vector<store::ActionRun> none;
  EXPECT_EQ(EventJSON(Row(), &none).size(), 20u);
  EXPECT_EQ(EventJSON(Row(), &none)["actions"], Json::array());

  std::vector<store::ActionRun> runs = {
      {.kind = "notify", .ok = true, .duration_ms = 12, .at_ms = 1'700'000'003'999},
      {.event_id = "evt_00000000000000aa",
       .rule_id = "rul_1",
       .kind = "speaker",
       .name = "Hall",
       .ok = false,
       .status = 503,
       .error = "busy",
       .duration_ms = 40,
       .at_ms = 1'700'000'004'000,
       .fallback = "mini_pc"},
  };
  Json got = EventJSON(Row(), &runs)["actions"];
  EXPECT_EQ(got[0], Json({{"kind", "notify"}, {"ok", true}, {"at", 1'700'000'003}, {"duration_ms", 12}}));
  EXPECT_EQ(got[1], Json({{"kind", "speaker"},
                          {"ok", false},
                          {"at", 1'700'000'004},
                          {"duration_ms", 40},
                          {"rule_id", "rul_1"},
                          {"name", "Hall"},
                          {"status", 503},
                          {"error", "busy"},
                          {"fallback", "mini_pc"}}));
}

}  // namespace
}  // namespace tavrel::analysis

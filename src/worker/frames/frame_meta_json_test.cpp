#include "worker/frames/frame_meta_json.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace tavrel::worker {
namespace {

FrameMeta Full() {
  FrameMeta m;
  m.w = 130;
  m.h = 390;
  m.facing = "front_left";
  m.view = "high";
  m.elev = 31.5f;
  m.scene = 0.1f;
  m.has = {"body", "skeleton"};
  m.quality = 0.87;
  m.suggested = true;
  m.snapshot = true;
  m.frame_w = 1280;
  m.frame_h = 720;
  m.box = {400, 200.5f, 500, 500};
  m.crop = {385, 155, 515, 545};
  for (int k = 0; k < 17; ++k) m.kp.push_back({float(k), 0.9f, 0.7f});
  m.yaw = -12.25f;
  m.lean = -1;
  m.luma = 128.2f;
  m.sat = 0.3f;
  m.read = {.valid = true,
            .deg = 28.5f,
            .sd = 6,
            .conf = 0.8f,
            .legs = true,
            .upright = true,
            .why = "",
            .shoulder_torso = 0.75f};
  return m;
}

TEST(FrameMetaJsonTest, KeysInTheTableOrderAndBackAgain) {
  const std::string text = FrameMetaText(Full());
  EXPECT_EQ(text,
            R"({"w":130,"h":390,"facing":"front_left","view":"high","elev":31.5,"scene":0.1,"has":["body","skeleton"],)"
            R"("quality":0.87,"suggested":true,"reason":"","snapshot":true,"frame_w":1280,"frame_h":720,)"
            R"("box":[400.0,200.5,500.0,500.0],"crop":[385.0,155.0,515.0,545.0],"kp":[)"
            R"([0.0,0.9,0.7],[1.0,0.9,0.7],[2.0,0.9,0.7],[3.0,0.9,0.7],[4.0,0.9,0.7],[5.0,0.9,0.7],[6.0,0.9,0.7],[7)"
            R"(.0,0.9,0.7],[8.0,0.9,0.7],[9.0,0.9,0.7],[10.0,0.9,0.7],[11.0,0.9,0.7],[12.0,0.9,0.7],[13.0,0.9,0.7],)"
            R"([14.0,0.9,0.7],[15.0,0.9,0.7],[16.0,0.9,0.7])"
            R"(],"yaw":-12.25,"lean":-1.0,"luma":128.2,"sat":0.3,"read":{"Valid":true,"Deg":28.5,"SD":6.0,)"
            R"("Conf":0.8,"Legs":true,"Upright":true,"Why":"","ShoulderTorso":0.75}})");
  const auto back = ParseFrameMeta(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(FrameMetaText(*back), text);
  EXPECT_EQ(back->kp, Full().kp);
  EXPECT_EQ(back->box, Full().box);
}

TEST(FrameMetaJsonTest, EmptyKeypointsAndFalseSnapshotAreLeftOutAndHasIsAList) {
  FrameMeta m = Full();
  m.kp.clear();
  m.snapshot = false;
  m.has.clear();
  const std::string text = FrameMetaText(m);
  EXPECT_EQ(text.find("\"kp\""), std::string::npos);
  EXPECT_EQ(text.find("\"snapshot\""), std::string::npos);
  EXPECT_NE(text.find(R"("has":[],)"), std::string::npos);
  const auto back = ParseFrameMeta(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->kp.empty());
  EXPECT_FALSE(back->snapshot);
  EXPECT_TRUE(back->has.empty());
}

TEST(FrameMetaJsonTest, DamagedRowsReadAsNothing) {
  const json::Json good = json::Parse(FrameMetaText(Full()));
  struct Case {
    const char* name;
    std::function<void(json::Json&)> damage;
  };
  const Case cases[] = {
      {"missing w", [](json::Json& j) { j.erase("w"); }},
      {"missing read", [](json::Json& j) { j.erase("read"); }},
      {"unknown key", [](json::Json& j) { j["extra"] = 1; }},
      {"w as text", [](json::Json& j) { j["w"] = "130"; }},
      {"w fractional", [](json::Json& j) { j["w"] = 130.5; }},
      {"box of 3",
       [](json::Json& j) {
         j["box"] = {1, 2, 3};
       }},
      {"box of text",
       [](json::Json& j) {
         j["box"] = {1, 2, 3, "4"};
       }},
      {"16 keypoints", [](json::Json& j) { j["kp"].erase(0); }},
      {"keypoint of 2",
       [](json::Json& j) {
         j["kp"][3] = {1, 2};
       }},
      {"elev beyond a float", [](json::Json& j) { j["elev"] = 1e39; }},
      {"read key unknown", [](json::Json& j) { j["read"]["Extra"] = true; }},
      {"read Deg missing", [](json::Json& j) { j["read"].erase("Deg"); }},
      {"has of numbers", [](json::Json& j) { j["has"] = {1}; }},
      {"not an object", [](json::Json& j) { j = json::Json::array(); }},
  };
  for (const Case& c : cases) {
    json::Json j = good;
    c.damage(j);
    EXPECT_FALSE(ParseFrameMeta(json::Dump(j))) << c.name;
  }
  EXPECT_FALSE(ParseFrameMeta(""));
  EXPECT_FALSE(ParseFrameMeta("{\"w\":"));
  EXPECT_TRUE(ParseFrameMeta(json::Dump(good)));
}

}  // namespace
}  // namespace tavrel::worker

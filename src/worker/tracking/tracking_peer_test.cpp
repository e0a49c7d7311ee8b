// The built tavrel under `tavrel serve`, tried as a new owner would with
// curl and the account certificate: tracking settings with a shape zone,
// the outline sent back alone, and the zone limit.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "worker/hub/curl_hub_testing.h"

namespace tavrel::worker {
namespace {

using json::Json;

class TrackingPeerTest : public CurlHubTest {};

TEST_F(TrackingPeerTest, AShapeZoneIsShownAsOutlineAndShapesAndKeptByItsOutline) {
  Serve({"trk", {"rtsp:door"}, {"live"}});
  if (IsSkipped()) return;
  const std::string path = "/v1/cameras/rtsp:door/tracking";

  Answer a = Curl(account_, "GET", path);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["sensitivity"], 0.5);
  EXPECT_EQ(a.body["zones"], Json::array());
  EXPECT_EQ(a.body["applied"], false);

  a = Curl(account_, "PUT", path,
           R"({"enabled":true,"detect":{"person":true,"animals":["dog","cat"]},"sensitivity":0.6,)"
           R"("zones":[{"id":"drive","name":"Drive","color":"#ff9f0a","include":[{"type":"ellipse","cx":0.5,)"
           R"("cy":0.5,"rx":0.2,"ry":0.1}],"exclude":[{"type":"rect","x":0.45,"y":0.45,"w":0.1,"h":0.1}]}]})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["applied"], false);
  EXPECT_EQ(a.body["detect"]["animals"], Json::array({"dog", "cat"}));
  EXPECT_EQ(a.body["detect"]["animals_tracked"], Json::array({"cat", "dog"}));
  const Json zone = a.body["zones"][0];
  EXPECT_EQ(zone["color"], "#FF9F0A");
  ASSERT_TRUE(zone["polygon"].is_array());
  EXPECT_GE(zone["polygon"].size(), 3u);
  ASSERT_EQ(zone["shapes"].size(), 2u);
  EXPECT_EQ(zone["shapes"][0]["mode"], "include");
  EXPECT_EQ(zone["shapes"][1]["mode"], "exclude");

  // A client that knows only polygons sends the outline back: the shapes stay.
  const Json back = {{"enabled", true},
                     {"sensitivity", 0.6},
                     {"zones", Json::array({{{"id", "drive"}, {"name", "Drive"}, {"polygon", zone["polygon"]}}})}};
  a = Curl(account_, "PUT", path, json::Dump(back));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["zones"][0]["include"], zone["include"]);
  EXPECT_EQ(a.body["zones"][0]["exclude"], zone["exclude"]);
  EXPECT_EQ(a.body["zones"][0]["polygon"], zone["polygon"]);
  EXPECT_FALSE(a.body["zones"][0].contains("color"));  // sent without one

  // The copy of a reply is not a document.
  EXPECT_EQ(Curl(account_, "PUT", path, R"({"applied":false})").status, 422);

  Json nine = Json::array();
  for (int i = 0; i < 9; ++i) {
    nine.push_back(
        {{"id", "z" + std::to_string(i)}, {"name", "Z"}, {"polygon", json::Parse("[[0.1,0.1],[0.5,0.1],[0.1,0.5]]")}});
  }
  a = Curl(account_, "PUT", path, json::Dump(Json{{"zones", nine}}));
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(a.body["error"]["code"], "invalid_request");
  EXPECT_EQ(a.body["error"]["message"], "sensitivity 0..1, night from/to HH:MM, at most 8 zones");
  EXPECT_EQ(Curl(account_, "GET", path).body["zones"][0]["include"], zone["include"]);  // nothing stored

  // The share's viewer has no settings word.
  EXPECT_EQ(Curl(viewer_, "GET", path).status, 403);
  EXPECT_EQ(Curl(account_, "GET", "/v1/cameras/rtsp:gone/tracking").status, 404);
}

}  // namespace
}  // namespace tavrel::worker

// The rules routes of the built tavrel under `tavrel serve`, called by curl
// with the owner's account certificate and a shared viewer's certificate.
#include "worker/hub/curl_hub_testing.h"

namespace tavrel::worker {
namespace {

using std::chrono::seconds;

class RulesPeerTest : public CurlHubTest {
 protected:
  void SetUp() override {
    Serve({.ns_prefix = "rl", .cameras = {"rtsp:porch", "rtsp:garden"}, .perms = {"live", "rules"}});
  }
};

std::string RuleOn(const std::string& camera, const std::string& actions) {
  return R"({"trigger":{"kind":"person_any"},"cameras":[")" + camera + R"("],"actions":)" + actions + "}";
}

TEST_F(RulesPeerTest, OwnerAndViewerThroughCurl) {
  const std::string porch = RuleOn("rtsp:porch", R"([{"kind":"notify"}])");
  auto created = Curl(account_, "POST", "/v1/rules", porch);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.body["id"];
  auto garden = Curl(account_, "POST", "/v1/rules", RuleOn("rtsp:garden", R"([{"kind":"notify"}])"));
  ASSERT_EQ(garden.status, 201);

  EXPECT_EQ(Curl(account_, "GET", "/v1/rules").body["items"].size(), 2u);
  EXPECT_EQ(Curl(viewer_, "GET", "/v1/rules").body["items"].size(), 1u);  // the porch rule only
  EXPECT_EQ(Curl(viewer_, "GET", "/v1/rules/" + std::string(garden.body["id"])).status, 404);

  // The viewer's own rule; a post or another camera is refused.
  auto mine = Curl(viewer_, "POST", "/v1/rules", porch);
  ASSERT_EQ(mine.status, 201);
  EXPECT_EQ(
      Curl(viewer_, "POST", "/v1/rules", RuleOn("rtsp:porch", R"([{"kind":"http_post","url":"http://192.168.1.9/"}])"))
          .status,
      403);
  EXPECT_EQ(Curl(viewer_, "POST", "/v1/rules", RuleOn("rtsp:garden", R"([{"kind":"notify"}])")).status, 403);
  EXPECT_EQ(Curl(viewer_, "DELETE", "/v1/rules/" + id).status, 403);  // the owner's
  EXPECT_EQ(Curl(viewer_, "POST", "/v1/actions/test", R"({"action":{"kind":"notify"}})").status, 403);

  auto replaced = Curl(account_, "PUT", "/v1/rules/" + id, RuleOn("rtsp:porch", R"([{"kind":"keep"}])"));
  EXPECT_EQ(replaced.status, 200);
  auto tested = Curl(account_, "POST", "/v1/rules/" + id + "/test");
  ASSERT_EQ(tested.status, 200);
  EXPECT_EQ(tested.body["results"][0]["error"], "no_picture");
  auto runs = Curl(account_, "GET", "/v1/rules/" + id + "/runs?limit=5");
  EXPECT_EQ(runs.status, 200);
  EXPECT_TRUE(runs.body["items"].empty());
  EXPECT_EQ(Curl(account_, "GET", "/v1/rules/" + id + "/runs?limit=0").status, 422);
  EXPECT_EQ(Curl(viewer_, "DELETE", "/v1/rules/" + std::string(mine.body["id"])).status, 204);
  EXPECT_EQ(Curl(account_, "DELETE", "/v1/rules/" + id).status, 204);
  EXPECT_EQ(Curl(account_, "GET", "/v1/rules/" + id).status, 404);
}

}  // namespace
}  // namespace tavrel::worker

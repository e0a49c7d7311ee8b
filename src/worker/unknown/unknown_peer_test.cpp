// The unknown clusters API of the built tavrel under `tavrel serve`, called
// with curl: every route is the owner's alone.
#include <gtest/gtest.h>

#include <string>

#include "testkit/certs.h"
#include "worker/hub/curl_hub_testing.h"

namespace tavrel::worker {
namespace {

class UnknownPeerTest : public CurlHubTest {
 protected:
  void SetUp() override { Serve({.ns_prefix = "uk", .cameras = {"rtsp:porch"}, .perms = {"live", "names", "people"}}); }
  testkit::Cert stranger_ = testkit::MakeCert(dir_.path(), "stranger", "ec");
};

// A viewer holding "people" and the camera gets 403 on every route, a key
// of no grant no reply at all, the owner the route's own answer.
TEST_F(UnknownPeerTest, OnlyTheOwnerReachesTheUnknownRoutes) {
  const std::string c = "/v1/people/unknown/unk_0000000000000001";
  const struct {
    std::string method, path, body;
    int owner;
  } routes[] = {
      {"GET", "/v1/people/unknown", "", 200},
      {"GET", c + "/thumb", "", 404},
      {"POST", c + "/assign", R"({"name":"Eve","consent":true})", 404},
      {"POST", c + "/unassign", "{}", 404},
      {"DELETE", c, "", 404},
      {"GET", c + "/faces?limit=1", "", 404},
      {"GET", c + "/faces/fac_0000000000000001/thumb", "", 404},
  };
  for (const auto& r : routes) {
    const std::string what = r.method + " " + r.path;
    const Answer viewer = Curl(viewer_, r.method, r.path, r.body);
    EXPECT_EQ(viewer.status, 403) << what;
    EXPECT_EQ(Curl(stranger_, r.method, r.path, r.body).status, 0) << what;
    const Answer owner = Curl(account_, r.method, r.path, r.body);
    EXPECT_EQ(owner.status, r.owner) << what << " " << owner.body;
  }
  const Answer list = Curl(account_, "GET", "/v1/people/unknown");
  EXPECT_EQ(list.body["items"], json::Json::array());
  EXPECT_EQ(list.body["enabled"], true);
  // This build's hub has no face models and no hook: nothing to embed with.
  EXPECT_EQ(list.body["available"], false);
  EXPECT_TRUE(list.body["reason"].is_string());
}

}  // namespace
}  // namespace tavrel::worker

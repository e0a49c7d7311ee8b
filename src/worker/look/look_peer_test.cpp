// The look routes of the built tavrel under `tavrel serve`, called by curl
// with the owner's account certificate and a shared viewer's certificate.
#include "worker/hub/curl_hub_testing.h"

namespace tavrel::worker {
namespace {

class LookPeerTest : public CurlHubTest {
 protected:
  void SetUp() override { Serve({.ns_prefix = "lo", .cameras = {"rtsp:porch"}, .perms = {"alerts", "live"}}); }
};

TEST_F(LookPeerTest, OwnerReadsAndAsksViewerIsRefused) {
  // learn_look is on by default: the service collects.
  const auto status = Curl(account_, "GET", "/v1/people/look");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.body["enabled"], true);
  EXPECT_EQ(status.body["state"], "collecting");
  EXPECT_EQ(status.body["tracks_kept"], 0);

  EXPECT_EQ(Curl(account_, "POST", "/v1/people/look/train", "{}").status, 202);
  const auto unknown = Curl(account_, "POST", "/v1/people/look/train", R"({"x":1})");
  EXPECT_EQ(unknown.status, 422);
  EXPECT_EQ(unknown.body["error"]["code"], "invalid_request");

  // In no viewer set.
  EXPECT_EQ(Curl(viewer_, "GET", "/v1/people/look").status, 403);
  EXPECT_EQ(Curl(viewer_, "POST", "/v1/people/look/train", "{}").status, 403);
}

}  // namespace
}  // namespace tavrel::worker

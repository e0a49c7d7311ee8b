// The motor control routes of the built program over its real HTTPS API:
// curl with the owner's certificate refuses bad bodies before any camera
// is looked up, and answers an unknown camera and a camera without a motor.
#include <gtest/gtest.h>

#include "base/json.h"
#include "store/cameras.h"
#include "testkit/certs.h"
#include "testkit/netns.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "worker/hub/serve_testing.h"
#include "worker/owner/owner_testing.h"

namespace tavrel::worker {
namespace {

using std::chrono::seconds;

class PtzPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    ns_ = std::make_unique<testkit::Netns>(testkit::UniqueName("ptz"));
    owner_ = testkit::MakeCert(dir_.path(), "owner", "ec");
    PairOwner(dir_ / "data", owner_);
    {
      // A Mi Home camera the hub knows from an earlier listing; the camera
      // list gives it no motor.
      auto s = store::Store::Open(dir_ / "data");
      store::Camera row;
      row.did = "101";
      row.provider = "mihome";
      row.name = "Hall";
      row.model = "chuangmi.camera.v1";
      store::SyncProviderCameras(*s, "mihome", {row}, true, 1);
    }
    hub_ = std::make_unique<testkit::Process>(
        *ns_, std::vector<std::string>{TAVREL_BIN, "serve", "-data", (dir_ / "data").string(), "-ntp", "", "-no-portmap"},
        (dir_ / "serve.log").string());
    ASSERT_TRUE(testkit::WaitUntil([&] { return !ListeningWorkerIds(hub_->Log()).empty(); }, seconds(20)))
        << hub_->Log();
  }

  Curled Curl(const std::string& method, const std::string& path, const std::string& body = "") {
    return CurlApi(ns_->name(), &owner_, method, path, body);
  }

  testkit::TempDir dir_;
  std::unique_ptr<testkit::Netns> ns_;
  testkit::Cert owner_;
  std::unique_ptr<testkit::Process> hub_;
};

TEST_F(PtzPeerTest, RefusesBadBodiesThenUnknownAndMotorlessCameras) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string code, message;
  } cases[] = {
      {"POST", "/v1/cameras/999/ptz/step", R"({"direction":"LEFT"})", 422, "invalid_request",
       "direction left|right|up|down, steps 1…10"},
      {"POST", "/v1/cameras/999/ptz/step", R"({"direction":"up","steps":11})", 422, "invalid_request",
       "direction left|right|up|down, steps 1…10"},
      {"POST", "/v1/cameras/999/ptz/move", R"({"pan":1.01})", 422, "invalid_request", "pan, tilt, zoom -1…1, speed 0…1"},
      {"PUT", "/v1/cameras/999/ptz", R"({"auto_return_s":null})", 422, "invalid_request",
       "auto_return_s 0…3600 (0: never)"},
      {"PUT", "/v1/cameras/999/ptz/presets", R"({"items":[{"id":"a/b","name":"Door"}]})", 422, "invalid_request",
       "each preset needs a name (1–40 characters)"},
      // A body is required here: an empty one is refused as not JSON.
      {"POST", "/v1/cameras/999/ptz/step", "", 415, "unsupported_media_type", ""},
      {"GET", "/v1/cameras/999/ptz", "", 404, "not_found", "no such camera"},
      {"POST", "/v1/cameras/999/ptz/stop", "", 404, "not_found", "no such camera"},
      {"GET", "/v1/cameras/101/ptz", "", 422, "unsupported", "this camera does not turn"},
      {"GET", "/v1/cameras/mihome:101/ptz/presets", "", 422, "unsupported", "this camera does not turn"},
  };
  for (const auto& c : cases) {
    const auto r = Curl(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << " " << r.text;
    EXPECT_EQ(r.body["error"]["code"], c.code) << c.path << " " << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r.body["error"]["message"], c.message) << c.path << " " << c.body;
    }
  }
  // Without the client certificate nothing is served.
  EXPECT_NE(CurlApi(ns_->name(), nullptr, "GET", "/v1/cameras/101/ptz").status, 200);
}

}  // namespace
}  // namespace tavrel::worker

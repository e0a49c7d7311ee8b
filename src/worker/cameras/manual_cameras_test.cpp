// Cameras entered by hand: create, delete and connection changes, with the
// RTSP provider's own checks and no network.
#include <gtest/gtest.h>

#include "worker/cameras/cameras.h"
#include "worker/hub/api_testing.h"

namespace tavrel::worker {
namespace {

class ManualCamerasTest : public CameraApiTest {};

TEST_F(ManualCamerasTest, CreateChecks) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"mihome", R"({"provider":"mihome","name":"A","url":"rtsp://192.168.1.2/x"})", 422,
       "provider must be one whose cameras are entered by hand (rtsp)"},
      {"no provider", R"({"name":"A","url":"rtsp://192.168.1.2/x"})", 422,
       "provider must be one whose cameras are entered by hand (rtsp)"},
      {"unknown field", R"({"provider":"rtsp","name":"A","url":"rtsp://192.168.1.2/x","port":1})", 422,
       "unknown field or wrong type in the request"},
      {"no name", R"({"provider":"rtsp","url":"rtsp://192.168.1.2/x"})", 422,
       "name is required, at most 64 characters"},
      {"brand", R"({"provider":"rtsp","name":"A","brand":"acme","url":"rtsp://192.168.1.2/x"})", 422,
       "brand is not one of GET /v1/camera-brands"},
      {"control bytes", R"({"provider":"rtsp","name":"A","url":"rtsp://192.168.1.2/x\r\nInjected: 1"})", 422, ""},
      {"public host", R"({"provider":"rtsp","name":"A","url":"rtsp://8.8.8.8/x"})", 422,
       "the camera must be on the local network"},
      {"loopback host", R"({"provider":"rtsp","name":"A","url":"rtsp://127.0.0.1/x"})", 422,
       "the camera must be on the local network"},
      {"http", R"({"provider":"rtsp","name":"A","url":"http://192.168.1.2/x"})", 422,
       "url must be an rtsp://, rtsps:// or onvif:// URL with a host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call("POST", "/v1/cameras", c.body);
    EXPECT_EQ(r.status, c.status) << r.text;
    if (!c.message.empty()) {
      EXPECT_EQ(r.body["error"]["message"], c.message);
    }
  }
  EXPECT_TRUE(store::Cameras(worker_->store()).empty());
}

TEST_F(ManualCamerasTest, CreateAnswersTheCameraWithoutItsPassword) {
  auto r = Call("POST", "/v1/cameras",
                R"({"provider":"rtsp","brand":"tapo","name":"Hall","url":"rtsp://cam:s3cret-pw@192.168.1.20/stream1"})");
  ASSERT_EQ(r.status, 201) << r.text;
  EXPECT_EQ(r.text.find("s3cret-pw"), std::string::npos);
  const std::string did = r.body["did"];
  EXPECT_TRUE(did.starts_with("rtsp:")) << did;
  EXPECT_EQ(did.size(), 5u + 12u);
  EXPECT_EQ(r.body["brand"], "tapo");
  EXPECT_EQ(r.body["ip"], "192.168.1.20");
  EXPECT_EQ(r.body["online"], true);
  EXPECT_EQ(r.body["connection"], json::Json({{"brand", "tapo"},
                                              {"url", "rtsp://192.168.1.20/stream1"},
                                              {"sd_url", ""},
                                              {"username", "cam"},
                                              {"has_password", true}}));
  EXPECT_EQ(r.body["capabilities"],
            json::Json({{"talk", nullptr}, {"audio", false}, {"ptz", nullptr}, {"source", "default"}}));
  auto list = Call("GET", "/v1/cameras");
  EXPECT_EQ(list.text.find("s3cret-pw"), std::string::npos);
}

TEST_F(ManualCamerasTest, DeleteAnswers) {
  PutMiCamera("101", "192.168.1.5", true);
  EXPECT_EQ(Call("DELETE", "/v1/cameras/101").body["error"]["code"], "not_removable");
  EXPECT_EQ(Call("DELETE", "/v1/cameras/rtsp:000000000000").status, 404);
  EXPECT_EQ(Call("DELETE", "/v1/cameras/zz:1").status, 404);
  EXPECT_EQ(Call("DELETE", "/v1/cameras/bad%20id").status, 404);

  const std::string did = AddRtspCamera();
  store::UpdateCamera(worker_->store(), did, {.enabled = true}, 1);
  worker_->cameras().Source(did, "hd");
  EXPECT_EQ(Call("DELETE", "/v1/cameras/" + did).status, 204);
  EXPECT_EQ(worker_->cameras().StreamCount(), 0u);
  auto list = Call("GET", "/v1/cameras");
  ASSERT_EQ(list.body["items"].size(), 1u);
  EXPECT_EQ(list.body["items"][0]["did"], "101");
}

TEST_F(ManualCamerasTest, ConnectionPatches) {
  const std::string did = AddRtspCamera(R"("password":"pw","sd_url":"rtsp://192.168.1.20/stream2")");
  auto conn = [&] { return Call("GET", "/v1/cameras").body["items"][0]["connection"]; };

  auto r = Call("PUT", "/v1/cameras/" + did, R"({"connection":{"url":""}})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body["error"]["message"], "url cannot be removed");
  EXPECT_EQ(conn()["url"], "rtsp://192.168.1.20/stream1");

  r = Call("PUT", "/v1/cameras/" + did, R"({"connection":{"username":"viewer"}})");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["connection"]["username"], "viewer");
  EXPECT_EQ(r.body["connection"]["url"], "rtsp://192.168.1.20/stream1");
  EXPECT_EQ(r.body["connection"]["sd_url"], "rtsp://192.168.1.20/stream2");
  EXPECT_EQ(r.body["connection"]["has_password"], true);

  store::UpdateCamera(worker_->store(), did, {.enabled = true}, 1);
  worker_->cameras().Source(did, "hd");
  r = Call("PUT", "/v1/cameras/" + did, R"({"connection":{"password":"","sd_url":""}})");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["connection"]["has_password"], false);
  EXPECT_EQ(r.body["connection"]["sd_url"], "");
  EXPECT_EQ(worker_->cameras().StreamCount(), 0u);  // the next viewer dials the new connection

  r = Call("PUT", "/v1/cameras/" + did, R"({"connection":{"url":"rtsp://8.8.8.8/x"}})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(conn()["url"], "rtsp://192.168.1.20/stream1");
}

TEST_F(ManualCamerasTest, BrandsAndDiscoverBodies) {
  auto b = Call("GET", "/v1/camera-brands");
  ASSERT_EQ(b.status, 200);
  ASSERT_EQ(b.body["items"].size(), 8u);
  EXPECT_EQ(b.body["items"][0]["id"], "tapo");
  EXPECT_EQ(b.body["items"][7]["id"], "onvif");
  EXPECT_EQ(Call("POST", "/v1/cameras/discover").status, 200);
  EXPECT_EQ(Call("POST", "/v1/cameras/discover", "{}").body["items"], json::Json::array());
  EXPECT_EQ(Call("POST", "/v1/cameras/discover", R"({"x":1})").status, 422);
}

TEST_F(ManualCamerasTest, ProbeRefusesTargetsOffTheHomeNetworkBeforeDialling) {
  struct Case {
    std::string body, message;
  } cases[] = {
      {R"({"host":"127.0.0.1"})", "the camera must be on the local network"},
      {R"({"host":"8.8.8.8"})", "the camera must be on the local network"},
      {R"({"host":"192.168.1.2","port":70000})", "port must be 1–65535"},
      {R"({"host":"192.168.1.2","brand":"acme"})", "brand is not one of GET /v1/camera-brands"},
      {R"({"host":"bad host"})", "host must be an IP address or a host name"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/v1/cameras/probe", c.body);
    EXPECT_EQ(r.status, 422) << c.body << r.text;
    EXPECT_EQ(r.body["error"]["message"], c.message) << c.body;
  }
}

}  // namespace
}  // namespace tavrel::worker

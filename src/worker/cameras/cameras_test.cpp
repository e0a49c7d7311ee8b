// The camera list: refresh from the providers, online changes, and the
// settings route's checks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "live/errors.h"
#include "store/recording.h"
#include "worker/cameras/cameras.h"
#include "worker/hub/api_testing.h"

namespace tavrel::worker {
namespace {

class CamerasTest : public CameraApiTest {
 protected:
  static provider::Camera Cam(const std::string& did, bool online) { return MiCamera(did, "192.168.1.9", online); }
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const auto& e : store::SystemEvents(worker_->store(), 100)) out.push_back(e.kind + " " + e.did);
    return out;
  }
  std::vector<std::string> Dids() {
    std::vector<std::string> out;
    for (const auto& c : store::Cameras(worker_->store())) out.push_back(c.did);
    return out;
  }
};

TEST_F(CamerasTest, RefreshCompleteAndPartialListsAndOnlineEventsOnce) {
  mi_->SetReady(true);
  mi_->SetCameras({Cam("101", true), Cam("102", true)});
  worker_->cameras().RefreshCameras();
  EXPECT_EQ(Dids(), (std::vector<std::string>{"101", "102"}));
  EXPECT_TRUE(Events().empty());  // first sight records nothing

  mi_->SetCameras({Cam("101", false)}, false);
  worker_->cameras().RefreshCameras();
  EXPECT_EQ(Dids(), (std::vector<std::string>{"101", "102"}));  // partial: nothing removed
  mi_->SetCameras({Cam("101", false)}, true);
  worker_->cameras().RefreshCameras();
  EXPECT_EQ(Dids(), (std::vector<std::string>{"101"}));
  EXPECT_EQ(Events(), (std::vector<std::string>{"camera.offline 101"}));

  mi_->SetCameras({Cam("101", true), Cam("102", false)}, true);
  worker_->cameras().RefreshCameras();
  // 102 left the online map with the complete list: seen anew, no event.
  EXPECT_EQ(Events(), (std::vector<std::string>{"camera.online 101", "camera.offline 101"}));
  auto list = Call("GET", "/v1/cameras");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body["items"][0]["online"], true);
  EXPECT_EQ(list.body["items"][1]["online"], false);
  EXPECT_EQ(list.body["next"], nullptr);
}

TEST_F(CamerasTest, RefreshRouteAnswers) {
  mi_->SetCamerasError(std::make_exception_ptr(Error(live::kErrNotLoggedIn)));
  auto r = Call("POST", "/v1/cameras/refresh");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["error"]["code"], "xiaomi_not_logged_in");
  EXPECT_EQ(Call("POST", "/v1/cameras/refresh", "{}").status, 409);
  EXPECT_EQ(Call("POST", "/v1/cameras/refresh", R"({"x":1})").status, 422);

  mi_->SetCamerasError(std::make_exception_ptr(Error("xiaomi: cloud down")));
  r = Call("POST", "/v1/cameras/refresh");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body["error"]["code"], "xiaomi_error");

  const std::string did = AddRtspCamera();
  r = Call("POST", "/v1/cameras/refresh");
  ASSERT_EQ(r.status, 200) << r.text;
  ASSERT_EQ(r.body["items"].size(), 1u);
  EXPECT_EQ(r.body["items"][0]["did"], did);
}

// A refresh that read the account's list before a sign-out must not write
// that older list after it: the signed-out cameras would come back.
TEST_F(CamerasTest, ARefreshUnderWayNeverBringsBackCamerasSignedOutMeanwhile) {
  mi_->SetReady(true);
  mi_->SetCameras({Cam("101", true)});
  mi_->cameras_hold().Hold(false);
  std::thread refresh([this] { worker_->cameras().RefreshCameras(); });
  while (mi_->cameras_hold().Waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<bool> signed_out{false};
  std::thread sign_out([&] {
    EXPECT_EQ(Call("DELETE", "/v1/xiaomi").status, 204);
    signed_out = true;
  });
  // Long enough for a sign-out that does not wait for the refresh to end.
  for (int i = 0; i < 500 && !signed_out; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  mi_->cameras_hold().Release();
  refresh.join();
  sign_out.join();
  EXPECT_TRUE(Dids().empty());
}

TEST_F(CamerasTest, AProviderThatFailsKeepsItsRowsAndFlags) {
  mi_->SetReady(true);
  mi_->SetCameras({Cam("101", true)});
  worker_->cameras().RefreshCameras();
  mi_->SetCamerasError(std::make_exception_ptr(Error("xiaomi: cloud down")));
  AddRtspCamera();
  worker_->cameras().RefreshCameras();
  auto list = Call("GET", "/v1/cameras");
  ASSERT_EQ(list.body["items"].size(), 2u);
  EXPECT_EQ(list.body["items"][0]["did"], "101");
  EXPECT_EQ(list.body["items"][0]["online"], true);
}

TEST_F(CamerasTest, CameraObjectOfANewCamera) {
  PutMiCamera("101", "192.168.1.5", false);
  auto list = Call("GET", "/v1/cameras");
  ASSERT_EQ(list.status, 200);
  const auto& c = list.body["items"][0];
  EXPECT_EQ(c["did"], "101");
  EXPECT_EQ(c["id"], "mihome:101");
  EXPECT_EQ(c["provider"], "mihome");
  EXPECT_FALSE(c.contains("brand"));
  EXPECT_FALSE(c.contains("connection"));
  EXPECT_EQ(c["location"], nullptr);
  EXPECT_EQ(c["enabled_at"], nullptr);
  EXPECT_EQ(c["state"], "idle");
  EXPECT_EQ(c["locks_armed"], 0);
  EXPECT_EQ(c["stream"], json::Json({{"state", "idle"}, {"retries", 0}, {"reconnects", 0}, {"since_ms", 0}}));
  EXPECT_EQ(c["capabilities"]["source"], "model");  // the provider's answer
}

TEST_F(CamerasTest, UpdateChecks) {
  PutMiCamera("101", "192.168.1.5", false);
  const std::string rtsp = AddRtspCamera();
  struct Case {
    std::string did, body;
    int status;
    std::string message;
  } cases[] = {
      {"101", "", 415, ""},
      {"101", R"({"colour":"red"})", 422, "unknown field or wrong type in the request"},
      {"101", R"({"enabled":"yes"})", 422, "unknown field or wrong type in the request"},
      {"101", R"({"connection":{"url":"rtsp://192.168.1.2/x","port":1}})", 422,
       "unknown field or wrong type in the request"},
      {"bad id!", R"({"notify":true})", 404, "no such camera"},
      {"999", R"({"notify":true})", 404, "no such camera"},
      {"101", R"({"name":")" + std::string(65, 'n') + R"("})", 422, "name must be at most 64 characters"},
      {"101", R"({"name":" padded"})", 422, "name must be at most 64 characters"},
      {"101", R"({"location":""})", 422, "location must be indoor or outdoor"},
      {"101", R"({"location":"garden"})", 422, "location must be indoor or outdoor"},
      {"101", R"({"quality":"max"})", 422, "quality must be auto, sd, hd or 0..5"},
      {"101", R"({"quality":"6"})", 422, "quality must be auto, sd, hd or 0..5"},
      {rtsp, R"({"quality":"3"})", 422, "quality levels 0..5 are for Mi Home cameras"},
      {"101", R"({"connection":{"username":"x"}})", 422, "only cameras entered by hand have a connection"},
      {"999", R"({"connection":{"username":"x"}})", 404, "no such camera"},
      {"101", R"({"quality":"3","location":"indoor","name":"Kitchen","notify":false})", 200, ""},
      {rtsp, R"({"quality":"hd","enabled":true})", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.did + " " + c.body);
    auto r = Call("PUT", "/v1/cameras/" + c.did, c.body);
    EXPECT_EQ(r.status, c.status) << r.text;
    if (!c.message.empty()) {
      EXPECT_EQ(r.body["error"]["message"], c.message);
    }
  }
  auto row = store::GetCamera(worker_->store(), "101");
  EXPECT_EQ(row.quality, "3");
  EXPECT_EQ(row.location, "indoor");
  EXPECT_EQ(row.custom_name, "Kitchen");
  EXPECT_FALSE(row.notify);

  auto cleared = Call("PUT", "/v1/cameras/101", R"({"name":""})");
  EXPECT_EQ(cleared.body["name"], "Cam 101");
  auto on = Call("PUT", "/v1/cameras/101", R"({"enabled":true})");
  EXPECT_EQ(on.body["enabled_at"], clock_.NowMs() / 1000);
}

TEST_F(CamerasTest, QualityChangeAndSwitchingOffDropTheStreams) {
  mi_->SetReady(true);
  PutMiCamera("101", "192.168.1.5", true);
  auto first = worker_->cameras().Source("101", "hd");
  EXPECT_EQ(worker_->cameras().StreamCount(), 1u);
  EXPECT_EQ(Call("PUT", "/v1/cameras/101", R"({"notify":false})").status, 200);
  EXPECT_EQ(worker_->cameras().StreamCount(), 1u);
  EXPECT_EQ(Call("PUT", "/v1/cameras/101", R"({"quality":"hd"})").status, 200);
  EXPECT_EQ(worker_->cameras().StreamCount(), 0u);
  EXPECT_NE(worker_->cameras().Source("101", "hd"), first);
  EXPECT_EQ(Call("PUT", "/v1/cameras/101", R"({"enabled":false})").status, 200);
  EXPECT_EQ(worker_->cameras().StreamCount(), 0u);
}

TEST_F(CamerasTest, ConnectionsOnlyForTheOwnerOrAdmin) {
  AddRtspCamera();
  EXPECT_TRUE(Call("GET", "/v1/cameras").body["items"][0].contains("connection"));
  role_ = Role::kAdmin;
  EXPECT_TRUE(Call("GET", "/v1/cameras").body["items"][0].contains("connection"));
}

TEST_F(CamerasTest, AViewerSeesAndChangesOnlyTheCamerasOfItsGrant) {
  PutMiCamera("101", "192.168.1.5", true);
  PutMiCamera("102", "192.168.1.6", true);
  const std::string manual = AddRtspCamera();
  role_ = Role::kViewer;
  viewer_cameras_ = {"102", manual};
  auto list = Call("GET", "/v1/cameras");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body["items"].size(), 2u);
  const auto& cam = list.body["items"][0];
  EXPECT_EQ(cam["did"], "102");
  EXPECT_FALSE(cam.contains("ip"));
  EXPECT_FALSE(cam.contains("quality"));
  EXPECT_EQ(cam["stream"], json::Json({{"state", "idle"}, {"retries", 0}, {"since_ms", 0}}));
  EXPECT_EQ(list.body["items"][1]["enabled"], true);  // the RTSP camera is off, shown as the grant has it
  EXPECT_FALSE(list.body["items"][1].contains("connection"));
  EXPECT_EQ(list.text.find("192.168.1"), std::string::npos);

  auto r = Call("PUT", "/v1/cameras/102", R"({"name":"Porch","notify":false})");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["name"], "Porch");
  EXPECT_EQ(r.body["enabled"], true);
  EXPECT_FALSE(r.body.contains("notify"));
  EXPECT_EQ(Call("PUT", "/v1/cameras/101", R"({"name":"Mine"})").status, 404);
  EXPECT_EQ(Call("PUT", "/v1/cameras/102", R"({"enabled":false})").status, 403);
  EXPECT_EQ(Call("PUT", "/v1/cameras/" + manual, R"({"connection":{"username":"x"}})").status, 403);
  EXPECT_EQ(store::GetCamera(worker_->store(), "101").custom_name, "");
}

}  // namespace
}  // namespace tavrel::worker

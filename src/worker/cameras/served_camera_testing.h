// Test fixture for peer tests of a camera as a new user meets it: the
// built tavrel serving in the hub's namespace of a camera net with the
// owner paired, gst-rtsp-server as the RTSP camera, a viewer namespace
// linked to the hub, one camera added and enabled through the API with
// curl and the owner's certificate, and a headless Chromium page whose
// offers the test answers.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "provider/rtsp/test_peer.h"
#include "testkit/certs.h"
#include "testkit/page_server.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "webrtc/peer_testing.h"
#include "webrtc/transport_testing.h"
#include "worker/hub/serve_testing.h"
#include "worker/owner/owner_testing.h"

namespace tavrel::worker::testing {

class ServedCameraTest : public ::testing::Test {
 protected:
  void TearDown() override {
    browser_.reset();
    page_.reset();
  }

  // Camera net `net`, the viewer at 10.<net>.1.2 beside the hub's
  // 10.<net>.1.1; `rtsp` are the camera server's arguments and `camera`
  // makes the object POSTed from the camera's rtsp://<address>:554. Skips
  // without root.
  void Serve(int net, const std::vector<std::string>& rtsp,
             const std::function<json::Json(const std::string& base_url)>& camera) {
    StartServing(net, rtsp);
    if (IsSkipped() || HasFatalFailure()) return;
    AddCamera(camera);
  }

  // Serve without the camera: the nets, the camera server and the hub
  // started with `flags` after "serve", once it listens.
  void StartServing(int net, const std::vector<std::string>& rtsp, const std::vector<std::string>& flags = {}) {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    net_ = std::make_unique<provider::rtsp::testing::CameraNet>(net);
    const std::string prefix = "10." + std::to_string(net) + ".1.";
    viewer_ = std::make_unique<testkit::Netns>(testkit::UniqueName("vw"));
    viewer_link_ = testkit::UniqueName("vwh");
    testkit::Link(net_->hub, viewer_link_, prefix + "1/24", *viewer_, testkit::UniqueName("vwv"), prefix + "2/24");
    camera_ = net_->Rtsp(rtsp);
    owner_ = testkit::MakeCert(dir_.path(), "owner", "ec");
    Pair(DataDir());
    hub_ = ServeListening(net_->hub, dir_.path(), 1, flags);
    ASSERT_TRUE(hub_);
  }

  // Adds the camera that `camera` makes through the API and enables it
  // when asked; its did goes to did_.
  void AddCamera(const std::function<json::Json(const std::string& base_url)>& camera, bool enable = true) {
    auto added = Curl("POST", "/v1/cameras", camera("rtsp://" + net_->cam_ip + ":554").dump());
    ASSERT_EQ(added.status, 201) << added.text << hub_->Log();
    did_ = added.body["did"];
    if (enable) {
      ASSERT_EQ(Curl("PUT", "/v1/cameras/" + did_, R"({"enabled":true})").status, 200);
    }
  }

  std::filesystem::path DataDir() const { return dir_ / "config" / "tavrel"; }

  // Makes owner_ the owner of the data directory before the hub starts.
  virtual void Pair(const std::filesystem::path& data_dir) { PairOwner(data_dir, owner_); }

  Curled Curl(const std::string& method, const std::string& path, const std::string& body = "") {
    return CurlApi(net_->hub.name(), &owner_, method, path, body);
  }

  // Starts Chromium in the viewer's namespace on a page (negotiate() put
  // in) whose offers `answer` answers; "/report" bodies go to reports_
  // and the page's other posts (reports included) to `extra`.
  using Extra = std::function<std::string(const std::string& path, const std::string& body)>;
  void StartBrowser(const std::string& page_text, std::function<std::string(const std::string& offer)> answer,
                    Extra extra = {}) {
    const std::string page = webrtc::testing::WithNegotiate(page_text);
    viewer_->Call([&] {
      page_ =
          std::make_unique<testkit::PageServer>([this, page, answer, extra](const std::string&, const std::string& path,
                                                                            const std::string& body) -> std::string {
            if (path == "/") return page;
            if (path == "/offer") return answer(webrtc::testing::StripCandidates(body));
            if (path == "/report") reports_.Add(body);
            return extra ? extra(path, body) : "ok";
          });
    });
    browser_ = std::make_unique<testkit::Process>(*viewer_, webrtc::testing::ChromiumArgs(dir_.path(), page_->url()),
                                                  (dir_ / "chromium.log").string());
  }

  testkit::TempDir dir_;
  std::unique_ptr<provider::rtsp::testing::CameraNet> net_;
  std::unique_ptr<testkit::Netns> viewer_;
  std::string viewer_link_;  // the hub's end of the viewer's link
  provider::rtsp::testing::RtspServer camera_;
  testkit::Cert owner_;
  std::unique_ptr<testkit::Process> hub_;
  std::string did_;
  std::unique_ptr<testkit::PageServer> page_;
  std::unique_ptr<testkit::Process> browser_;
  webrtc::testing::Reports reports_;
};

}  // namespace tavrel::worker::testing

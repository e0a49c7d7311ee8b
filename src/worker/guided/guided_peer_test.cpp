// A guided start under `tavrel serve` with the real RTSP camera and no
// model weights: the start answers that recognition is not loaded, with
// the vision set-up's reason, and a camera switched off is refused first.
#include "base/json.h"
#include "worker/cameras/served_camera_testing.h"

namespace tavrel::worker {
namespace {

constexpr int kNet = 143;

class GuidedServePeer : public testing::ServedCameraTest {
 protected:
  void SetUp() override {
    Serve(kNet, {"--main", "/stream1"}, [](const std::string& url) {
      return json::Json({{"provider", "rtsp"}, {"name", "Porch"}, {"url", url + "/stream1"}});
    });
  }
};

TEST_F(GuidedServePeer, WithoutWeightsTheStartIsUnavailableAndADisabledCameraIsRefused) {
  if (IsSkipped() || HasFatalFailure()) return;
  const Curled made = Curl("POST", "/v1/people", R"({"name":"Ana Guided","consent":true})");
  ASSERT_EQ(made.status, 201) << made.text << hub_->Log();
  const std::string start = "/v1/people/" + made.body["id"].get<std::string>() + "/guided";
  const std::string body = json::Json({{"did", did_}}).dump();

  const Curled unavailable = Curl("POST", start, body);
  EXPECT_EQ(unavailable.status, 503) << unavailable.text;
  EXPECT_EQ(unavailable.body["error"]["code"], "analysis_unavailable");
  EXPECT_EQ(unavailable.body["error"]["message"], "the recognition models are not loaded on this mini PC");
  const std::string reason = unavailable.body["error"].value("reason", "");
  EXPECT_FALSE(reason.empty()) << unavailable.text;
  EXPECT_NE(hub_->Log().find("reason=" + reason), std::string::npos) << hub_->Log();

  ASSERT_EQ(Curl("PUT", "/v1/cameras/" + did_, R"({"enabled":false})").status, 200);
  const Curled disabled = Curl("POST", start, body);
  EXPECT_EQ(disabled.status, 422) << disabled.text;
  EXPECT_EQ(disabled.body["error"]["message"], "did is not an enabled camera of this mini PC");
  EXPECT_EQ(hub_->Log().find("guided enrollment started"), std::string::npos);
  EXPECT_EQ(hub_->Log().find("Ana Guided"), std::string::npos);
}

}  // namespace
}  // namespace tavrel::worker

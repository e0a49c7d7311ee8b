// Guided enrolment with clients written apart from ours: curl follows a
// session's event stream through the running worker's API listener, and
// libjpeg's rdjpgcom reads the record a finished skeleton sample carries.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/encoding.h"
#include "base/json.h"
#include "sharing/test_signer.h"
#include "store/cameras.h"
#include "testkit/certs.h"
#include "testkit/process.h"
#include "vision/gallery/store.h"
#include "worker/guided/guided_control_testing.h"
#include "worker/hub/api_testing.h"
#include "worker/hub/serve_testing.h"
#include "worker/owner/owner_testing.h"
#include "worker/recognition/recognition.h"

namespace tavrel::worker {
namespace {

class GuidedStreamPeer : public CameraApiTest {
 protected:
  void Configure(Config& c) override { c.guided_vision = std::make_shared<testing::QuietVision>(); }
  void SetUp() override {
    account_ = testkit::MakeCert(certs_.path(), "account", "ec");
    {
      auto s = store::Store::Open(dir_ / "data");
      store::UpdatePairing(
          *s,
          [&](store::Pairing& p) {
            p.paired = true;
            p.owner_public_key = device_.Public();
          },
          {{"owner_account_key", base::Base64Encode(CertPoint(account_))}, {"owner_account_id", "acct"}});
    }
    // The keep-alive comes on the worker's clock.
    config_.clock = &base::SystemClock();
    CameraApiTest::SetUp();
    did_ = AddRtspCamera();
    store::UpdateCamera(worker_->store(), did_, {.enabled = true}, 1);
    person_ = worker_->recognition().Gallery()->CreatePerson("Ann", true).id;
    run_ = std::jthread([this](std::stop_token stop) { worker_->Run(stop); });
  }
  void TearDown() override {
    run_.request_stop();
    if (run_.joinable()) run_.join();
  }

  std::vector<std::string> Curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-sk", "--http1.1", "--cert", account_.cert_path, "--key", account_.key_path};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  testkit::TempDir certs_;
  testkit::Cert account_;
  sharing::testing::TestKey device_;
  std::string did_, person_;
  std::jthread run_;
};

TEST_F(GuidedStreamPeer, CurlFollowsTheStreamToItsEnd) {
  const std::string base = "https://" + worker_->ApiAddress();
  const Reply started =
      RunCurl(Curl({"--max-time", "10", "-w", "\n%{http_code}", "-H", "Content-Type: application/json", "--data-binary",
                    R"({"did":")" + did_ + R"("})", base + "/v1/people/" + person_ + "/guided"}));
  ASSERT_EQ(started.status, 201) << started.body;
  const std::string sid = json::Parse(started.body).value("session_id", "");

  testkit::Child stream(Curl({"-N", "--max-time", "60", "-D", "-", base + "/v1/guided/" + sid + "/events"}));
  ASSERT_TRUE(stream.ReadUntil("event: status\ndata: {\"state\":")) << stream.out();
  EXPECT_NE(stream.out().find("Content-Type: text/event-stream"), std::string::npos) << stream.out();
  EXPECT_NE(stream.out().find("\"session_id\":\"" + sid + "\""), std::string::npos) << stream.out();
  // Nothing else happens: the comment comes within its 15 s.
  ASSERT_TRUE(stream.ReadUntil(": keepalive\n\n", std::chrono::seconds(25))) << stream.out();

  const Reply canceled =
      RunCurl(Curl({"--max-time", "10", "-w", "\n%{http_code}", "-X", "DELETE", base + "/v1/guided/" + sid}));
  EXPECT_EQ(canceled.status, 204) << canceled.body;
  ASSERT_TRUE(stream.ReadUntil("event: end\ndata: {\"session_id\":\"" + sid + "\",\"reason\":\"canceled\"}\n\n"))
      << stream.out();
  // The reply ends with the session: curl leaves by itself, well before its limit.
  EXPECT_EQ(stream.Wait(std::chrono::seconds(15)).exit_code, 0) << stream.out();
}

class GuidedSkeletonPeer : public testing::GuidedKit {};

TEST_F(GuidedSkeletonPeer, RdjpgcomReadsTheCameraSessionAndViewOfASkeletonSample) {
  // The camera's prior has learned steep readings, so it names a view.
  view::Estimate high;
  high.valid = high.legs = high.upright = true;
  high.deg = 40;
  high.sd = 2;
  high.conf = 1;
  for (int i = 0; i < 50; ++i) views_->Observe(kCamera, high, true, 0.5f, 0.6f);
  const auto s = Start();
  Capture(*s);
  const ApiReply done = Call("POST", "/v1/guided/" + s->id + "/finish");
  ASSERT_EQ(done.status, 202) << done.text;
  int skeletons = 0;
  for (const auto& smp : done.body["samples"]) {
    if (smp["type"] != "skeleton") continue;
    ++skeletons;
    const std::string view = smp["guided"].value("view", "");
    EXPECT_FALSE(view.empty()) << smp.dump();
    const auto file = dir_ / (smp["id"].get<std::string>() + ".jpg");
    const base::Bytes bytes = g_->Original(smp["id"]);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
    const auto r = testkit::Run({"rdjpgcom", file.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("TAVREL-SKELETON"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"camera\":\"c1\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"session_id\":\"" + s->id + "\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"view_angle\":\"" + view + "\""), std::string::npos) << r.out;
  }
  EXPECT_GT(skeletons, 0) << done.text;
}

}  // namespace
}  // namespace tavrel::worker

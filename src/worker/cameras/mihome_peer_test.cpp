// The hub's own Mi Home provider pointed by its settings at the fake Xiaomi
// services: sign in through the API, list the account's camera, enable it
// and watch its stream, which the camera simulator serves over TUTK with
// the MISS login the settings name. Hub, fake cloud and camera live in
// network namespaces of their own.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "testkit/camera_conn_test.h"
#include "testkit/camsim_miss.h"
#include "testkit/camsim_tutk.h"
#include "testkit/fake_mihome.h"
#include "testkit/netns.h"
#include "testkit/test_ca.h"
#include "worker/hub/api_testing.h"
#include "worker/cameras/cameras.h"

namespace tavrel::worker {
namespace {

constexpr char kCameraIp[] = "10.236.0.1";
constexpr char kHubIp[] = "10.236.0.2";
constexpr char kSpoofIp[] = "10.236.0.3";
// Not the cameras' usual login: only the hub's setting can make it work.
constexpr char kMissPassword[] = "qzwxec";

class MiHomeSettingsPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    net_ = std::make_unique<testkit::CameraNet>(kCameraIp, kHubIp, kSpoofIp);
    net_->camera().Call([&] {
      testkit::CamSimTutk::Options o;
      o.ip = kCameraIp;
      o.login_user = "Miss";
      o.login_password = kMissPassword;
      tutk_ = std::make_unique<testkit::CamSimTutk>(o);
      miss_ = std::make_unique<testkit::CamSimMiss>(*tutk_, testkit::CamSimMiss::Options{});
    });
  }
  void TearDown() override {
    miss_.reset();
    tutk_.reset();
  }

  std::unique_ptr<testkit::CameraNet> net_;
  std::unique_ptr<testkit::CamSimTutk> tutk_;
  std::unique_ptr<testkit::CamSimMiss> miss_;
};

TEST_F(MiHomeSettingsPeer, ATutkCameraOfTheAccountPlaysThroughTheHubsOwnProvider) {
  // Everything of the hub's side runs in its namespace: the fake cloud on its
  // loopback, the worker's tasks there too.
  net_->hub().Call([&] {
    testkit::TestCa ca;
    testkit::TempDir pem_dir;
    const std::string ca_file = testkit::WritePem(pem_dir.path(), "ca.pem", ca.CertPem()).string();
    testkit::FakeMiHome cloud(ca);
    cloud.SetAccount("user@example.com", "right password", "1001");
    testkit::FakeMiDevice d;
    d.did = "4242";
    d.name = "Hall";
    d.model = "chuangmi.camera.ipc019";
    d.localip = kCameraIp;
    d.vendor = 1;  // TUTK
    d.p2p_id = "ABCDEFGHIJKLMNOPQRST";
    d.public_key = miss_->public_key_hex();
    d.sign = "c2lnbg==";
    cloud.AddDevice(d);

    // The worker with its own Mi Home provider, as serve builds it, pointed
    // at the fake services.
    struct Hub : CameraApiTest {
      MiHomeSettings settings;
      void Configure(Config& c) override {
        c.new_mihome = nullptr;
        c.mihome = settings;
      }
      void TestBody() override {}
    } hub;
    hub.settings = {.account_base = cloud.AccountBase(),
                    .api_base = cloud.ApiBases().at("cn"),
                    .miot_spec_url = cloud.SpecBase(),
                    .ca_file = ca_file,
                    .miss_password = kMissPassword};
    hub.SetUp();

    auto login =
        hub.Call("POST", "/v1/accounts/mihome/login", R"({"username":"user@example.com","password":"right password"})");
    ASSERT_EQ(login.status, 200) << login.text;
    std::string did;
    ASSERT_TRUE(testkit::WaitUntil(
        [&] {
          const auto cameras = hub.Call("GET", "/v1/cameras");
          for (const auto& c : cameras.body["items"]) {
            if (c.value("provider", "") == "mihome") did = c.value("did", "");
          }
          return !did.empty();
        },
        testkit::kCameraTestLimit))
        << hub.Call("GET", "/v1/cameras").text;
    ASSERT_EQ(hub.Call("PUT", "/v1/cameras/" + did, R"({"enabled":true})").status, 200);

    std::mutex mu;
    std::condition_variable cv;
    size_t frames = 0;
    auto stream = hub.worker_->cameras().Source(did, "sd");
    ASSERT_NE(stream, nullptr);
    // The camera's picture and sound (Opus), once the hub asks for them.
    std::jthread feed([&] {
      if (!testkit::WaitUntil([&] { return miss_->media_started(); }, testkit::kCameraTestLimit)) return;
      const auto video = testkit::CamSimMiss::EncodeVideo(false, 30);
      const auto opus = testkit::CamSimMiss::EncodeOpus(int(video.size()));
      for (size_t i = 0; i < video.size(); ++i) {
        const int64_t at = 1'700'000'000'000 + int64_t(i) * 40;
        miss_->SendMedia(1032, uint32_t(i), 0, at, opus[i]);
        miss_->SendMedia(4, uint32_t(i), 0, at, video[i]);
      }
    });
    auto sub = stream->Subscribe(
        [&](const live::Frame&) {
          std::lock_guard lock(mu);
          ++frames;
          cv.notify_all();
        },
        false);
    {
      std::unique_lock lock(mu);
      EXPECT_TRUE(cv.wait_for(lock, testkit::kCameraTestLimit, [&] { return frames >= 10; })) << frames;
    }
    sub.unsubscribe();
  });
}

}  // namespace
}  // namespace tavrel::worker

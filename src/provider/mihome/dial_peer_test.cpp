// A new user's path end to end: sign in at the fake Xiaomi services, list
// the account's cameras, and open a camera's stream, whose dial takes fresh
// keys from the fake cloud and reaches the camera simulator over CS2
// (vendor 4) or TUTK (vendor 1), or the legacy TUTK client, in a network
// namespace; the frames reach the frame hub keyframe first and ffmpeg
// decodes them all.
//
// The cloud stays on the test's loopback; only the camera connection runs
// in the hub's namespace, which the dial seam enters.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "base/encoding.h"
#include "live/stream.h"
#include "provider/mihome/mihome_testing.h"
#include "provider/mihome/provider.h"
#include "testkit/camera_conn_test.h"
#include "testkit/camsim_miss.h"
#include "testkit/error_text.h"
#include "testkit/netns.h"
#include "testkit/process.h"
#include "xiaomi/dial.h"

namespace tavrel::provider::mihome {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr char kCameraIp[] = "10.234.0.1";
constexpr char kHubIp[] = "10.234.0.2";
constexpr char kSpoofIp[] = "10.234.0.3";
constexpr char kUid[] = "ABCDEFGHIJKLMNOPQRST";
constexpr auto kLimit = testkit::kCameraTestLimit;

class DialPeerTest : public ::testing::TestWithParam<int>, public MiHomeFixture {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    net_ = std::make_unique<testkit::CameraNet>(kCameraIp, kHubIp, kSpoofIp);
    net_->camera().Call([&] {
      if (GetParam() == 1) {
        testkit::CamSimTutk::Options o;
        o.ip = kCameraIp;
        // The camera answers only the MISS cameras' own login, which the
        // provider uses unless told otherwise.
        o.login_user = "Miss";
        o.login_password = tutk::kMissPassword;
        tutk_ = std::make_unique<testkit::CamSimTutk>(o);
        miss_ = std::make_unique<testkit::CamSimMiss>(*tutk_, testkit::CamSimMiss::Options{});
      } else {
        testkit::CamSimCs2::Options o;
        o.ip = kCameraIp;
        cs2_ = std::make_unique<testkit::CamSimCs2>(o);
        miss_ = std::make_unique<testkit::CamSimMiss>(*cs2_, testkit::CamSimMiss::Options{});
      }
    });
    testkit::FakeMiDevice d;
    d.did = "4242";
    d.name = "hall";
    d.model = "chuangmi.camera.ipc019";
    d.localip = kCameraIp;
    d.vendor = GetParam();
    d.p2p_id = kUid;
    d.public_key = miss_->public_key_hex();
    d.sign = "c2lnbg==";
    fake_.AddDevice(d);
  }
  void TearDown() override {
    miss_.reset();
    cs2_.reset();
    tutk_.reset();
  }

  std::unique_ptr<Provider> NewProvider() {
    mihome::Options o;
    o.client = MiHomeFixture::Options();
    o.client.dial = [this](const std::string& url, const xiaomi::DialOptions& options) {
      std::shared_ptr<live::Producer> p;
      net_->hub().Call([&] { p = xiaomi::Dial(url, options); });
      return p;
    };
    return std::make_unique<Provider>(std::move(o));
  }

  std::unique_ptr<testkit::CameraNet> net_;
  std::unique_ptr<testkit::CamSimCs2> cs2_;
  std::unique_ptr<testkit::CamSimTutk> tutk_;
  std::unique_ptr<testkit::CamSimMiss> miss_;
};

TEST_P(DialPeerTest, SignInListAndWatch) {
  auto p = NewProvider();
  p->SignIn({{"username", "user@example.com"}, {"password", "right password"}});
  const auto [cameras, complete] = p->Cameras();
  ASSERT_EQ(cameras.size(), 1u);
  EXPECT_TRUE(complete);

  const auto video = testkit::CamSimMiss::EncodeVideo(false, 30);
  std::mutex mu;
  std::vector<live::Frame> frames;
  auto stream = p->Stream(cameras[0], {.quality = "sd", .channel = 0, .no_audio = true});
  auto sub = std::async(std::launch::async, [&] {
    return stream->Subscribe(
        [&](const live::Frame& f) {
          std::lock_guard lock(mu);
          frames.push_back(f);
        },
        false);
  });
  ASSERT_TRUE(testkit::WaitUntil([&] { return miss_->media_started(); }, kLimit));
  const int64_t t0 = 1'700'000'000'000;
  for (size_t i = 0; i < video.size(); ++i) miss_->SendMedia(4, uint32_t(i), 0, t0 + int64_t(i) * 40, video[i]);
  ASSERT_EQ(sub.wait_for(kLimit), std::future_status::ready);
  sub.get();
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        return frames.size() == video.size();
      },
      kLimit));
  // Commands travel over the stream's own connection.
  auto producer = stream->CurrentProducer();
  ASSERT_NE(producer, nullptr);
  const StepResult step = p->Step({}, cameras[0], producer, "left");
  EXPECT_TRUE(step.answered);
  EXPECT_TRUE(step.position.known);
  EXPECT_EQ(step.position.pan, 12.5);
  EXPECT_EQ(step.position.tilt, -3);
  EXPECT_EQ(testkit::ErrorText([&] { p->Step({}, cameras[0], producer, "forward"); }), "mihome: direction forward");
  auto speaker = p->OpenSpeaker({}, cameras[0], producer, "pcma");
  ASSERT_NE(speaker, nullptr);
  EXPECT_EQ(speaker->Codec(), "pcma");
  speaker->Close();
  const ProbeReport probe = p->Probe({}, cameras[0], producer, {});
  ASSERT_EQ(probe.steps.size(), 2u);  // no MIoT store: its step, then the speaker
  EXPECT_EQ(probe.steps[1].name, "speaker");
  EXPECT_TRUE(probe.steps[1].ok);
  EXPECT_TRUE(probe.talk_verified);
  stream->Close();
  std::lock_guard lock(mu);
  EXPECT_TRUE(frames[0].keyframe);
  Bytes all;
  for (const auto& f : frames) all.insert(all.end(), f.data->begin(), f.data->end());
  EXPECT_EQ(testkit::CamSimMiss::DecodedFrames(false, all), int(video.size()));
  // The keys came from the fake cloud's vendor answer.
  bool asked = false;
  for (const auto& call : fake_.Calls()) asked |= call.path == "/v2/device/miss_get_vendor";
  EXPECT_TRUE(asked);
}

// The legacy path: "isa.camera.isc5" takes its keys from the device pass
// (a password, unsigned) and the legacy TUTK client with its ICAM login.
TEST(LegacyDialPeerTest, SignInListAndWatch) {
  if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
  MiHomeFixture fx;
  testkit::CameraNet net(kCameraIp, kHubIp, kSpoofIp);
  constexpr char kIcamPassword[] = "0123456789abcdefgh";
  std::unique_ptr<testkit::CamSimTutk> camera;
  net.camera().Call([&] {
    testkit::CamSimTutk::Options o;
    o.ip = kCameraIp;
    o.icam_password = kIcamPassword;
    camera = std::make_unique<testkit::CamSimTutk>(o);
  });
  testkit::FakeMiDevice d;
  d.did = "77";
  d.model = "isa.camera.isc5";
  d.localip = kCameraIp;
  d.p2p_id = kUid;
  d.devicepass_signed = false;
  d.password = kIcamPassword;
  fx.fake_.AddDevice(d);
  mihome::Options o;
  o.client = fx.Options();
  o.client.dial = [&net](const std::string& url, const xiaomi::DialOptions& options) {
    std::shared_ptr<live::Producer> p;
    net.hub().Call([&] { p = xiaomi::Dial(url, {.stop = options.stop, .tutk_password = ""}); });
    return p;
  };
  Provider p(std::move(o));
  p.SignIn({{"username", "user@example.com"}, {"password", "right password"}});
  const auto cameras = p.Cameras().first;
  ASSERT_EQ(cameras.size(), 1u);

  std::mutex mu;
  std::vector<live::Frame> frames;
  auto stream = p.Stream(cameras[0], {});
  auto sub = std::async(std::launch::async, [&] {
    return stream->Subscribe(
        [&](const live::Frame& f) {
          std::lock_guard lock(mu);
          if (f.keyframe || !frames.empty()) frames.push_back(f);
        },
        false);
  });
  ASSERT_TRUE(testkit::WaitUntil([&] { return camera->logged_in(); }, kLimit));
  const auto video = testkit::CamSimTutk::FfmpegVideo(true, 20);
  const auto audio = testkit::CamSimTutk::FfmpegAudio(0x01, 20);
  std::vector<testkit::CamSimTutk::MediaFrame> play;
  for (size_t i = 0; i < video.size(); ++i) {
    play.push_back(video[i]);
    play.push_back(audio[i]);
  }
  camera->Play(play, std::chrono::milliseconds(4), true);
  ASSERT_EQ(sub.wait_for(kLimit), std::future_status::ready);
  sub.get();
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        return frames.size() >= 12;
      },
      kLimit));
  stream->Close();
  std::lock_guard lock(mu);
  EXPECT_TRUE(frames[0].keyframe);
  EXPECT_TRUE(camera->icam_passed());
  Bytes all;
  for (const auto& f : frames) all.insert(all.end(), f.data->begin(), f.data->end());
  EXPECT_EQ(testkit::CamSimMiss::DecodedFrames(true, all), int(frames.size()));
  bool pass = false;
  for (const auto& call : fx.fake_.Calls()) pass |= call.path == "/device/devicepass";
  EXPECT_TRUE(pass);
}

INSTANTIATE_TEST_SUITE_P(Vendors, DialPeerTest, ::testing::Values(4, 1),
                         [](const auto& info) { return info.param == 4 ? "Cs2" : "Tutk"; });

}  // namespace
}  // namespace tavrel::provider::mihome

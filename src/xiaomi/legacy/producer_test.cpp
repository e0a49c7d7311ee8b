// Legacy cameras against the TUTK camera simulator (in network namespaces,
// on a FakeClock that only the test moves), with media made by ffmpeg and
// decoded again by ffmpeg.
#include "xiaomi/legacy/producer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "base/encoding.h"
#include "codec/nal.h"
#include "live/frame_hub.h"
#include "live/stream.h"
#include "testkit/camera_conn_test.h"
#include "testkit/camsim_tutk.h"
#include "testkit/error_text.h"
#include "testkit/log_capture.h"
#include "testkit/netns.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "tutk/errors.h"
#include "xiaomi/crypto/crypto.h"
#include "xiaomi/legacy/errors.h"

namespace tavrel::xiaomi::legacy {
namespace {

using testkit::CamSimTutk;
using testkit::WaitUntil;
using Frames = std::vector<CamSimTutk::MediaFrame>;

constexpr char kCameraIp[] = "10.233.0.1";
constexpr char kHubIp[] = "10.233.0.2";
constexpr char kSpoofIp[] = "10.233.0.3";
constexpr std::chrono::seconds kLimit = testkit::kCameraTestLimit;
constexpr char kIcamPassword[] = "0123456789abcdefgh";

// Video and audio frames taken in turn.
Frames Interleave(const Frames& video, const Frames& audio) {
  Frames out;
  for (size_t i = 0; i < video.size(); ++i) {
    out.push_back(video[i]);
    out.push_back(audio[i % audio.size()]);
  }
  return out;
}

// What ffmpeg makes of access units (Annex B): the number of frames decoded.
int DecodedFrames(bool h265, const std::vector<live::Frame>& frames) {
  testkit::TempDir dir;
  const std::string path = dir.path() / "stream";
  {
    std::ofstream out(path, std::ios::binary);
    for (const auto& f : frames) out.write(reinterpret_cast<const char*>(f.data->data()), long(f.data->size()));
  }
  const auto r = testkit::Run({"ffprobe", "-v", "error", "-f", h265 ? "hevc" : "h264", "-count_frames", "-select_streams",
                               "v:0", "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path});
  if (r.exit_code != 0 || !r.err.empty()) {
    ADD_FAILURE() << r.err;
    return -1;
  }
  return std::stoi(r.out);
}

class LegacyTest : public testkit::CameraConnTest<CamSimTutk, Client> {
 protected:
  LegacyTest() : CameraConnTest(kCameraIp, kHubIp, kSpoofIp) {}

  void TearDown() override {
    if (stream_) stream_->Close();
    if (producer_) producer_->Stop();
    if (run_.valid()) run_.wait();
    producer_.reset();
    CameraConnTest::TearDown();
  }

  std::string Url(const std::string& model, const std::string& query = "password=cloudpass") {
    return "xiaomi://" + std::string(kCameraIp) + "?did=77&model=" + model + "&uid=ABCDEFGHIJKLMNOPQRST&" + query;
  }

  // A signed camera's URL with fresh keys, and the shared key it leads to.
  std::string SignedUrl(const std::string& model, const std::string& subtype, crypto::SecretKey& shared) {
    const crypto::KeyPair hub = crypto::GenerateKey();
    const crypto::KeyPair device = crypto::GenerateKey();
    const std::string device_public = base::HexEncode(device.public_key);
    const std::string hub_private = base::HexEncode(hub.private_key.bytes());
    shared = crypto::CalcSharedKey(device_public, hub_private);
    return Url(model, "sign=c2lnbmVk&client_public=" + base::HexEncode(hub.public_key) + "&client_private=" +
                          hub_private + "&device_public=" + device_public + "&subtype=" + subtype);
  }

  std::future<std::shared_ptr<Producer>> DialAsync(const std::string& url) {
    return std::async(std::launch::async, [this, url] {
      std::shared_ptr<Producer> p;
      hub_ns_->Call([&] { p = Dial(url, clock_); });
      return p;
    });
  }

  // Dials while the camera plays `frames` in a loop once the hub logged in.
  std::shared_ptr<Producer> DialPlaying(const std::string& url, Frames frames) {
    auto dial = DialAsync(url);
    EXPECT_TRUE(WaitUntil([&] { return camera_->logged_in(); }, kLimit));
    camera_->Play(std::move(frames), std::chrono::milliseconds(4), true);
    EXPECT_EQ(dial.wait_for(kLimit), std::future_status::ready);
    return dial.get();
  }

  // Commands the hub sent, as "id body" with text bodies as text.
  std::vector<std::string> CommandLines() const {
    std::vector<std::string> out;
    for (const auto& c : camera_->Commands()) {
      const bool text = !c.body.empty() && c.body[0] == '{';
      out.push_back(std::to_string(c.id) + " " + (text ? std::string(c.body.begin(), c.body.end()) : base::HexEncode(c.body)));
    }
    return out;
  }

  // Runs the producer through a stream of the media graph and collects the
  // video frames its frame hub hands out, from the first keyframe on, until
  // `count` have come. The hub's cached group then starts at a keyframe.
  std::vector<live::Frame> StreamFrames(size_t count) {
    stream_ = live::Stream::New([this](std::stop_token) { return std::exchange(producer_, nullptr); }, {}, clock_);
    std::mutex mu;
    std::vector<live::Frame> frames;
    auto sub = stream_->Subscribe(
        [&](const live::Frame& f) {
          std::lock_guard lock(mu);
          if (f.keyframe || !frames.empty()) frames.push_back(f);
        },
        false);
    EXPECT_TRUE(WaitUntil(
        [&] {
          std::lock_guard lock(mu);
          return frames.size() >= count;
        },
        kLimit));
    std::vector<live::Frame> cached;
    EXPECT_TRUE(stream_->Replay([&](const live::Frame& f) { cached.push_back(f); }, false));
    EXPECT_TRUE(!cached.empty() && cached[0].keyframe);
    sub.unsubscribe();
    std::lock_guard lock(mu);
    return frames;
  }

  // A producer running Start on its own thread (run_) with frames flowing.
  void StartStreaming() {
    StartCamera();
    producer_ = DialPlaying(Url("chuangmi.camera.v2"),
                            Interleave(CamSimTutk::FfmpegVideo(false, 10), CamSimTutk::FfmpegAudio(0x01, 10)));
    ASSERT_TRUE(producer_);
    run_ = std::async(std::launch::async, [p = producer_] { p->Start(); });
    ASSERT_TRUE(WaitUntil([&] { return producer_->bytes_received() > 0; }, kLimit));
  }

  // Moves the fake clock in quarter seconds, giving the hub a moment after
  // each, until `f` is ready; returns the fake time that took. A settling
  // pause first lets frames in flight be read and deadlines be set.
  template <typename T>
  std::chrono::milliseconds FakeTimeUntilReady(std::future<T>& f) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::chrono::milliseconds elapsed{0};
    while (f.wait_for(std::chrono::milliseconds(30)) != std::future_status::ready && elapsed < std::chrono::seconds(30)) {
      clock_.Advance(std::chrono::milliseconds(250));
      elapsed += std::chrono::milliseconds(250);
    }
    return elapsed;
  }

  std::shared_ptr<Producer> producer_;
  std::shared_ptr<live::Stream> stream_;
  std::future<void> run_;
};

TEST_F(LegacyTest, PlainH264FromAVersion25CameraStreamsKeyframeFirst) {
  StartCamera();
  const auto video = CamSimTutk::FfmpegVideo(false, 30);
  producer_ = DialPlaying(Url("chuangmi.camera.v2"), Interleave(video, CamSimTutk::FfmpegAudio(0x01, 30)));
  ASSERT_TRUE(producer_);
  // Logged in as admin with the cloud's password; started at the default quality.
  const auto login = camera_->SessionMessages(0x00, 0x00).at(0);
  EXPECT_EQ(std::string(login.begin() + 52, login.begin() + 58), std::string("admin\0", 6));
  EXPECT_EQ(std::string(login.begin() + 309, login.begin() + 319), std::string("cloudpass\0", 10));
  EXPECT_EQ(CommandLines(), (std::vector<std::string>{"768 {}", "511 {}", R"(800 {"videoquality":3})"}));

  EXPECT_EQ(producer_->format(), "xiaomi/legacy");
  EXPECT_EQ(producer_->protocol, "tutk+udp");
  EXPECT_EQ(producer_->remote_addr, std::string(kCameraIp) + ":32761");
  EXPECT_EQ(producer_->source, "TUTK/25 SDK 3.1.10.8 (chuangmi.camera.v2)");
  const auto medias = producer_->Medias();
  ASSERT_EQ(medias.size(), 2u);
  EXPECT_EQ(medias[0].kind, "video");
  EXPECT_EQ(medias[0].codecs[0].name, "H264");
  EXPECT_EQ(medias[0].codecs[0].payload_type, live::Codec::kWholeAccessUnits);
  EXPECT_NE(medias[0].codecs[0].fmtp.find("sprop-parameter-sets="), std::string::npos);
  EXPECT_EQ(medias[1].kind, "audio");
  EXPECT_EQ(medias[1].codecs[0].name, "PCMA");
  EXPECT_EQ(medias[1].codecs[0].clock_rate, 8000u);

  const auto frames = StreamFrames(25);
  ASSERT_GE(frames.size(), 25u);
  EXPECT_EQ(frames[0].codec, "H264");
  EXPECT_EQ(DecodedFrames(false, frames), int(frames.size()));
}

TEST_F(LegacyTest, Gwagl01H265InEncryptedBlocksFromAVersion16Camera) {
  crypto::SecretKey shared;
  const std::string url = SignedUrl("lumi.camera.gwagl01", "sd", shared);
  CamSimTutk::Options o;
  o.version = 16;
  o.media_key.assign(shared.bytes().begin(), shared.bytes().end());
  o.h265_in_blocks = true;
  StartCamera(o);
  producer_ = DialPlaying(url, Interleave(CamSimTutk::FfmpegVideo(true, 30), CamSimTutk::FfmpegAudio(0x88, 30)));
  ASSERT_TRUE(producer_);
  const auto login = camera_->SessionMessages(0x00, 0x00).at(0);
  EXPECT_EQ(std::string(login.begin() + 52, login.begin() + 66), R"({"public_key":)");
  EXPECT_EQ(CommandLines(), (std::vector<std::string>{"511 {}", R"(1541 {"channel":2})", "1796 {}"}));
  EXPECT_EQ(producer_->source, "TUTK/16 SDK 3.1.10.8 (lumi.camera.gwagl01)");
  const auto medias = producer_->Medias();
  EXPECT_EQ(medias[0].codecs[0].name, "H265");
  EXPECT_EQ(medias[1].codecs[0].name, "MPEG4-GENERIC");
  EXPECT_EQ(medias[1].codecs[0].clock_rate, 8000u);
  EXPECT_EQ(medias[1].codecs[0].fmtp.substr(medias[1].codecs[0].fmtp.size() - 11), "config=1588");

  const auto frames = StreamFrames(25);
  ASSERT_GE(frames.size(), 25u);
  EXPECT_EQ(frames[0].codec, "H265");
  EXPECT_EQ(DecodedFrames(true, frames), int(frames.size()));
}

TEST_F(LegacyTest, EncryptedH264AndPcmFromASignedCamera) {
  crypto::SecretKey shared;
  const std::string url = SignedUrl("chuangmi.camera.xiaobai", "auto", shared);
  CamSimTutk::Options o;
  o.media_key.assign(shared.bytes().begin(), shared.bytes().end());
  StartCamera(o);
  const auto video = CamSimTutk::FfmpegVideo(false, 30);
  producer_ = DialPlaying(url, Interleave(video, CamSimTutk::FfmpegAudio(0x8C, 30)));
  ASSERT_TRUE(producer_);
  EXPECT_EQ(CommandLines(), (std::vector<std::string>{"768 {}", "800 00000000ff000000", "511 {}"}));
  EXPECT_EQ(producer_->Medias()[1].codecs[0].name, "PCML");

  // Audio reaches its track too, numbered and timed by samples.
  auto audio = producer_->Track(producer_->Medias()[1], producer_->Medias()[1].codecs[0]);
  ASSERT_TRUE(audio);
  std::mutex mu;
  std::vector<std::pair<uint16_t, uint32_t>> audio_packets;
  audio->SetInput([&](const live::Packet& p) {
    std::lock_guard lock(mu);
    audio_packets.push_back({p.sequence, p.timestamp});
  });
  const auto frames = StreamFrames(10);
  ASSERT_GE(frames.size(), 10u);
  EXPECT_EQ(DecodedFrames(false, frames), int(frames.size()));
  std::lock_guard lock(mu);
  ASSERT_GE(audio_packets.size(), 2u);
  EXPECT_EQ(audio_packets[1].first, uint16_t(audio_packets[0].first + 1));
  EXPECT_EQ(audio_packets[1].second, audio_packets[0].second + 320);  // 640 bytes of 16-bit samples
}

TEST_F(LegacyTest, FramesTooShortForTheirEncryptionAreDropped) {
  crypto::SecretKey shared;
  const std::string url = SignedUrl("chuangmi.camera.v2", "", shared);
  StartCamera();  // the test encrypts the frames itself
  const auto video = CamSimTutk::FfmpegVideo(false, 10);
  const auto audio = CamSimTutk::FfmpegAudio(0x01, 10);
  Frames frames;
  for (size_t i = 0; i < video.size(); ++i) {
    frames.push_back({0x4E, CamSimTutk::Bytes(7, 0)});  // no room for the nonce
    frames.push_back({0x4E, CamSimTutk::EncryptMessage(video[i].payload, shared.bytes(), {1, 2, 3})});
    frames.push_back({0x01, CamSimTutk::EncryptMessage(audio[i].payload, shared.bytes(), {4, 5, 6})});
  }
  producer_ = DialPlaying(url, frames);
  ASSERT_TRUE(producer_);
  EXPECT_EQ(producer_->Medias()[0].codecs[0].name, "H264");
  EXPECT_EQ(producer_->Medias()[1].codecs[0].name, "PCMA");
  const auto got = StreamFrames(8);
  EXPECT_EQ(DecodedFrames(false, got), int(got.size()));
}

TEST_F(LegacyTest, UnsupportedEncryptionFailsTheProbe) {
  crypto::SecretKey shared;
  const std::string url = SignedUrl("lumi.camera.gwagl01", "", shared);
  StartCamera();
  CamSimTutk::Bytes kind2(40, 0);
  kind2[8] = 2;
  auto dial = DialAsync(url);
  ASSERT_TRUE(WaitUntil([&] { return camera_->logged_in(); }, kLimit));
  camera_->Play({{0x50, kind2}}, std::chrono::milliseconds(4), true);
  ASSERT_EQ(dial.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(testkit::ErrorText([&] { dial.get(); }), "xiaomi: unsupported encryption");
}

TEST_F(LegacyTest, IcamChallengeLoginThenPlainH265) {
  CamSimTutk::Options o;
  o.icam_password = kIcamPassword;
  StartCamera(o);
  producer_ = DialPlaying(Url("isa.camera.isc5", std::string("password=") + kIcamPassword),
                          Interleave(CamSimTutk::FfmpegVideo(true, 20), CamSimTutk::FfmpegAudio(0x01, 20)));
  ASSERT_TRUE(producer_);
  EXPECT_TRUE(camera_->icam_passed());
  EXPECT_EQ(producer_->Medias()[0].codecs[0].name, "H265");
  // The TUTK login itself carries no password for these models.
  const auto login = camera_->SessionMessages(0x00, 0x00).at(0);
  EXPECT_EQ(login[309], 0);
  // No start commands: only the two ICAM messages.
  EXPECT_EQ(camera_->Commands().size(), 2u);
  const auto frames = StreamFrames(12);
  EXPECT_EQ(DecodedFrames(true, frames), int(frames.size()));
}

TEST_F(LegacyTest, IcamWithAWrongPasswordFailsAtTheDeadline) {
  CamSimTutk::Options o;
  o.icam_password = "another-password-16";
  StartCamera(o);
  auto dial = DialAsync(Url("isa.camera.df3", std::string("password=") + kIcamPassword));
  ASSERT_TRUE(WaitUntil([&] { return camera_->Commands().size() == 2; }, kLimit));
  clock_.Advance(std::chrono::seconds(6));
  ASSERT_EQ(dial.wait_for(kLimit), std::future_status::ready);
  const Sentinel* s = nullptr;
  testkit::ErrorText([&] { dial.get(); }, &s);
  EXPECT_EQ(s, &tutk::kErrTimeout);
  EXPECT_FALSE(camera_->icam_passed());
}

TEST_F(LegacyTest, DialsRefusedBeforeTheCameraIsStreaming) {
  StartCamera();
  struct Case {
    const char* name;
    std::string url;
    std::string error;
    bool reaches_camera;
  };
  crypto::SecretKey shared;
  const Case cases[] = {
      // On the camera list's legacy path, yet without a login or start
      // commands here.
      {"unsigned loock", Url("loock.cateye.v01"), "xiaomi: unsupported model: loock.cateye.v01", false},
      {"signed loock", SignedUrl("loock.cateye.v01", "", shared), "xiaomi: unsupported model: loock.cateye.v01", true},
      {"unsigned ipc019e", Url("chuangmi.camera.ipc019e"), "xiaomi: unsupported model: chuangmi.camera.ipc019e", false},
      // A signed ICAM camera has no password for the challenge.
      {"signed df3", SignedUrl("isa.camera.df3", "", shared), "xiaomi: icam login: the camera password is under 16 bytes",
       false},
      {"bad key", Url("chuangmi.camera.v2", "sign=x&client_private=zz&device_public=00"), "crypto:", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = camera_->Log().size();
    auto dial = DialAsync(c.url);
    ASSERT_EQ(dial.wait_for(kLimit), std::future_status::ready);
    EXPECT_EQ(testkit::ErrorText([&] { dial.get(); }).rfind(c.error, 0), 0u) << testkit::ErrorText([&] { dial.get(); });
    EXPECT_EQ(camera_->Log().size() > before, c.reaches_camera);
  }
}

TEST_F(LegacyTest, ProbeNeedsAudioWithin15Seconds) {
  StartCamera();
  auto dial = DialAsync(Url("chuangmi.camera.v2"));
  ASSERT_TRUE(WaitUntil([&] { return camera_->logged_in(); }, kLimit));
  // Video only: a camera without audio never passes the probe.
  camera_->Play(CamSimTutk::FfmpegVideo(false, 10), std::chrono::milliseconds(4), true);
  ASSERT_TRUE(WaitUntil([&] { return camera_->Commands().size() == 3; }, kLimit));
  const auto elapsed = FakeTimeUntilReady(dial);
  EXPECT_GT(elapsed, std::chrono::milliseconds(14'500));
  EXPECT_LE(elapsed, std::chrono::milliseconds(15'500));
  const Sentinel* s = nullptr;
  testkit::ErrorText([&] { dial.get(); }, &s);
  EXPECT_EQ(s, &tutk::kErrTimeout);
}

TEST_F(LegacyTest, StartEndsFiveSecondsAfterTheLastFrame) {
  StartStreaming();
  testkit::LogCapture logs;
  camera_->StopPlay();
  const auto elapsed = FakeTimeUntilReady(run_);
  EXPECT_GT(elapsed, std::chrono::milliseconds(4'500));
  EXPECT_LE(elapsed, std::chrono::milliseconds(5'500));
  const Sentinel* s = nullptr;
  testkit::ErrorText([&] { run_.get(); }, &s);
  EXPECT_EQ(s, &tutk::kErrTimeout);
  EXPECT_EQ(logs.With({"INFO Mi Home camera session ended", "camera=77", "tutk"}).size(), 1u);
}

TEST_F(LegacyTest, StopSendsTheStopCommandsAndEndsStartCleanly) {
  StartStreaming();
  testkit::LogCapture logs;
  producer_->Stop();
  ASSERT_EQ(run_.wait_for(kLimit), std::future_status::ready);
  EXPECT_NO_THROW(run_.get());
  EXPECT_EQ(logs.With({"INFO Mi Home camera session ended", "camera=77", "reason=stopped"}).size(), 1u);
  const auto lines = CommandLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "767 {}"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "767 0000000000000000"), 1);
}

}  // namespace
}  // namespace tavrel::xiaomi::legacy

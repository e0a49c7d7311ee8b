// Camera sound: A-law re-packed into 1024-byte payloads, other codecs passed
// on, the filter and the gate, and attaching to a camera stream.
#include "live/camera_sound.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "live/errors.h"
#include "live/stream.h"
#include "live/rtc_testing.h"
#include "webrtc/local_track.h"
#include "webrtc/rtp_stream_sender.h"

namespace tavrel::webrtc {
// Binds a track to a sender of the test's own, as negotiation would.
struct LocalTrackTesting {
  static void Bind(LocalTrack& t, std::shared_ptr<RtpStreamSender> s, OfferedCodec c) { t.Bind(std::move(s), {c}); }
};
}  // namespace tavrel::webrtc

namespace tavrel::live {
namespace {

using testing::kWaitLimit;

struct Sent {
  size_t bytes;
  uint32_t timestamp;
  bool marker;
  bool operator==(const Sent&) const = default;
};

// A talk line whose track is bound to a recorder of what it sends.
class RecordedLine : public webrtc::RtpOutput {
 public:
  explicit RecordedLine(const std::string& codec) {
    const bool opus = codec == "opus";
    line.mid = "1";
    line.codec = codec;
    line.track = std::make_shared<webrtc::LocalTrack>(opus ? webrtc::OpusCodec() : webrtc::PcmaCodec(), "audio", "talk-1");
    webrtc::RtpSenderConfig config;
    config.payload_type = opus ? 111 : 8;
    config.clock_rate = opus ? 48000 : 8000;
    sender_ = std::make_shared<webrtc::RtpStreamSender>(config, *this, clock_);
    webrtc::LocalTrackTesting::Bind(*line.track, sender_, {config.payload_type, line.track->codec()});
  }
  bool SendRtp(std::span<const uint8_t> packet) override {
    auto v = webrtc::ParseRtp(packet);
    std::lock_guard lock(mu_);
    if (v) sent_.push_back({v->payload.size(), v->timestamp, v->marker});
    return true;
  }
  bool SendRtcp(std::span<const uint8_t>) override { return true; }
  std::vector<Sent> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

  TalkLine line;

 private:
  base::FakeClock clock_;
  std::shared_ptr<webrtc::RtpStreamSender> sender_;
  std::mutex mu_;
  std::vector<Sent> sent_;
};

constexpr uint8_t kProbe = 0x7f;

// A camera audio track bound to a sound; Feed hands it packets and returns
// once the sound has forwarded all of them (a last one-byte probe packet,
// dropped by the filter, shows that the delivery thread got past them).
class SoundFixture {
 public:
  SoundFixture(const std::string& line_codec, Codec camera, CameraSound::Gate gate = nullptr,
               CameraSound::Filter filter = nullptr)
      : out(line_codec) {
    sound = std::make_shared<CameraSound>(
        out.line, std::move(gate), [this, filter](std::span<const uint8_t> p) -> std::optional<std::vector<uint8_t>> {
          if (p.size() == 1 && p[0] == kProbe) {
            std::lock_guard lock(mu_);
            ++probes_;
            cv_.notify_all();
            return std::nullopt;
          }
          if (filter) return filter(p);
          return std::vector<uint8_t>(p.begin(), p.end());
        });
    const Media media = sound->Medias().at(0);
    receiver_ = std::make_shared<Receiver>(testing::RecvMedia("audio", {camera}), camera);
    sound->AddTrack(media, camera, receiver_);
  }
  ~SoundFixture() { sound->Stop(); }

  void Feed(const std::vector<size_t>& sizes) {
    for (size_t n : sizes) receiver_->Deliver(OwnedPacket(std::vector<uint8_t>(n, 0xd5), 0));
    receiver_->Deliver(OwnedPacket({kProbe}, 0));
    std::unique_lock lock(mu_);
    const int want = ++fed_;
    ASSERT_TRUE(cv_.wait_for(lock, kWaitLimit, [&] { return probes_ >= want; }));
  }

  RecordedLine out;
  std::shared_ptr<CameraSound> sound;

 private:
  std::shared_ptr<Receiver> receiver_;
  std::mutex mu_;
  std::condition_variable cv_;
  int probes_ = 0, fed_ = 0;
};

TEST(CameraSoundTest, ALawLeavesIn1024BytePayloadsAndTheRestWaits) {
  // Each case feeds its sizes to a fresh sound; what waits shows in how
  // many bytes more make the next payload leave.
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    size_t packets;
  } cases[] = {
      {"ThreeOf320", {320, 320, 320}, 0},
      {"FourOf320Leave256", {320, 320, 320, 320}, 1},
      {"SevenOf320Leave192", std::vector<size_t>(7, 320), 2},
      {"SevenOf320And831", {320, 320, 320, 320, 320, 320, 320, 831}, 2},
      {"SevenOf320And832", {320, 320, 320, 320, 320, 320, 320, 832}, 3},
      // One large camera packet: every whole 1024 bytes leaves at once, so
      // what waits never grows past one payload.
      {"OneOf2500", {2500}, 2},
      {"OneOf2500And571", {2500, 571}, 2},
      {"OneOf2500And572", {2500, 572}, 3},
  };
  for (const auto& c : cases) {
    SoundFixture f("pcma", Codec::Named("PCMA"));
    f.Feed(c.sizes);
    auto sent = f.out.sent();
    ASSERT_EQ(sent.size(), c.packets) << c.name;
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i], (Sent{1024, uint32_t(1024 * i), true})) << c.name << " packet " << i;
    }
    EXPECT_EQ(f.sound->Packets(), c.packets) << c.name;
  }
}

TEST(CameraSoundTest, GateAndFilterDecideWhatLeaves) {
  struct Case {
    const char* name;
    CameraSound::Gate gate;
    CameraSound::Filter filter;
    size_t packets;
    size_t bytes;  // of each packet sent
  } cases[] = {
      {"Open", [] { return true; }, nullptr, 2, 1024},
      {"Shut", [] { return false; }, nullptr, 0, 0},
      {"FilterDrops", nullptr, [](std::span<const uint8_t>) -> std::optional<std::vector<uint8_t>> { return std::nullopt; }, 0, 0},
      // The filter runs before the re-pack: doubled payloads fill twice as
      // many 1024-byte packets.
      {"FilterDoubles", nullptr,
       [](std::span<const uint8_t> p) -> std::optional<std::vector<uint8_t>> { return std::vector<uint8_t>(2 * p.size(), 0xd5); },
       4, 1024},
  };
  for (const auto& c : cases) {
    SoundFixture f("pcma", Codec::Named("PCMA"), c.gate, c.filter);
    f.Feed(std::vector<size_t>(7, 320));
    auto sent = f.out.sent();
    EXPECT_EQ(sent.size(), c.packets) << c.name;
    EXPECT_EQ(f.sound->Packets(), c.packets) << c.name;
    for (const auto& s : sent) EXPECT_EQ(s.bytes, c.bytes) << c.name;
  }
}

TEST(CameraSoundTest, OpusPacketsPassAsTheyCame) {
  Codec opus = Codec::Named("OPUS");
  opus.clock_rate = 48000;
  opus.channels = 2;
  SoundFixture f("opus", opus);
  EXPECT_EQ(f.sound->Medias().at(0).codecs.at(0).name, "OPUS");
  f.Feed({120, 80});
  EXPECT_EQ(f.out.sent(), (std::vector<Sent>{{120, 0, true}, {80, 0, true}}));
}

TEST(CameraSoundTest, AttachesToTheCameraStreamAndDetaches) {
  std::shared_ptr<testing::TestProducer> producer;
  std::mutex mu;
  bool with_audio = false;
  auto stream = Stream::New([&](std::stop_token) {
    std::vector<Media> medias{testing::RecvMedia("video", {testing::VideoCodec("H264")})};
    Codec pcma = Codec::Named("PCMA");
    pcma.clock_rate = 8000;
    pcma.payload_type = 8;
    std::lock_guard lock(mu);
    if (with_audio) medias.push_back(testing::RecvMedia("audio", {pcma}));
    producer = std::make_shared<testing::TestProducer>(medias);
    return producer;
  });
  RecordedLine out("pcma");
  auto sound = std::make_shared<CameraSound>(out.line);
  try {
    sound->Attach(stream);
    ADD_FAILURE() << "a camera without sound attached";
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(kErrCodecsNotMatched)) << e.what();
  }
  sound->Detach();  // nothing was remembered: nothing to detach

  {
    std::lock_guard lock(mu);
    with_audio = true;
  }
  sound->Attach(stream);
  std::shared_ptr<testing::TestProducer> p;
  {
    std::lock_guard lock(mu);
    p = producer;
  }
  p->WaitStarted();
  for (int i = 0; i < 4; ++i) p->Push("audio", OwnedPacket(std::vector<uint8_t>(320, 0xd5), 0));
  EXPECT_TRUE(testing::WaitUntil([&] { return sound->Packets() >= 1; }));
  EXPECT_EQ(sound->Packets(), 1u);
  sound->Detach();
  EXPECT_TRUE(p->Stopped()) << "the sound was the camera's last consumer";
  stream->Close();
}

}  // namespace
}  // namespace tavrel::live

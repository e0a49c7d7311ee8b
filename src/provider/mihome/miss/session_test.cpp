// The MISS session against the camera simulator over each transport (CS2
// over UDP and TCP, TUTK versions 16 and 25): login, exchanges, a camera
// stream delivering ffmpeg-encoded video and real audio through the media
// graph, silence and redial, the speaker and the back channel.
#include <gtest/gtest.h>

#include <future>

#include "base/encoding.h"
#include "codec/g711.h"
#include "live/audio_tap.h"
#include "live/stream.h"
#include "provider/mihome/miss/client.h"
#include "provider/mihome/miss/errors.h"
#include "provider/mihome/miss/producer.h"
#include "provider/mihome/miss/speaker.h"
#include "testkit/camera_conn_test.h"
#include "testkit/camsim_miss.h"
#include "testkit/error_text.h"
#include "testkit/netns.h"
#include "testkit/process.h"
#include "tutk/errors.h"
#include "xiaomi/crypto/crypto.h"

namespace tavrel::provider::mihome::miss {
namespace {

using namespace std::chrono_literals;
using testkit::CamSimCs2;
using testkit::CamSimMiss;
using testkit::CamSimTutk;
using testkit::WaitUntil;
using Bytes = std::vector<uint8_t>;

constexpr char kCameraIp[] = "10.233.0.1";
constexpr char kHubIp[] = "10.233.0.2";
constexpr char kSpoofIp[] = "10.233.0.3";
constexpr char kUid[] = "ABCDEFGHIJKLMNOPQRST";
constexpr char kPassword[] = "abcdef";
constexpr auto kLimit = testkit::kCameraTestLimit;

enum class Transport { kCs2Udp, kCs2Tcp, kTutk16, kTutk25 };

std::string Name(Transport t) {
  switch (t) {
    case Transport::kCs2Udp: return "Cs2Udp";
    case Transport::kCs2Tcp: return "Cs2Tcp";
    case Transport::kTutk16: return "Tutk16";
    case Transport::kTutk25: return "Tutk25";
  }
  return "";
}

bool IsTutk(Transport t) { return t == Transport::kTutk16 || t == Transport::kTutk25; }

// One packet as the camera sends it.
struct Media {
  uint32_t codec_id, flags = 0;
  int64_t ms;
  Bytes bytes;
};

Bytes Alaw(size_t n, int seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = codec::AlawEncode(int16_t(((i * 37 + seed * 11) % 200) * 100 - 10000));
  return b;
}

// Access units as ffmpeg made them, once per codec for the whole binary.
const std::vector<Bytes>& Video(bool h265) {
  static const auto h264 = CamSimMiss::EncodeVideo(false, 50);
  static const auto hevc = CamSimMiss::EncodeVideo(true, 50);
  return h265 ? hevc : h264;
}


class SessionTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    net_ = std::make_unique<testkit::CameraNet>(kCameraIp, kHubIp, kSpoofIp);
    keys_ = xiaomi::crypto::GenerateKey();
  }

  void TearDown() override {
    if (stream_) stream_->Close();
    if (client_) client_->Close();
    StopCamera();
  }

  Transport transport() const { return GetParam(); }

  // A camera on `port` (0: the transport's usual port).
  void StartCamera(CamSimMiss::Options options = {}, uint16_t port = 0) {
    net_->camera().Call([&] {
      if (IsTutk(transport())) {
        CamSimTutk::Options o;
        o.ip = kCameraIp;
        o.version = transport() == Transport::kTutk16 ? 16 : 25;
        if (port) o.port = port;
        tutk_ = std::make_unique<CamSimTutk>(o);
        miss_ = std::make_unique<CamSimMiss>(*tutk_, options);
      } else {
        CamSimCs2::Options o;
        o.ip = kCameraIp;
        o.ready = transport() == Transport::kCs2Tcp ? CamSimCs2::Ready::kTcp : CamSimCs2::Ready::kUdp;
        if (port) o.port = port;
        cs2_ = std::make_unique<CamSimCs2>(o);
        miss_ = std::make_unique<CamSimMiss>(*cs2_, options);
      }
    });
    std::lock_guard lock(url_mu_);
    url_ = Url(port);
  }

  void StopCamera() {
    miss_.reset();
    cs2_.reset();
    tutk_.reset();
  }

  std::string Url(uint16_t port, const std::string& model = "chuangmi.camera.ipc019") const {
    std::string host = kCameraIp;
    if (port) host += ":" + std::to_string(port);
    return "xiaomi://" + host + "?did=1234&model=" + model + "&vendor=" + (IsTutk(transport()) ? "tutk" : "cs2") +
           "&uid=" + kUid + "&device_public=" + miss_->public_key_hex() +
           "&client_public=" + base::HexEncode(keys_.public_key) +
           "&client_private=" + base::HexEncode(keys_.private_key.bytes()) + "&sign=c2lnbg%3D%3D";
  }

  std::string CurrentUrl() {
    std::lock_guard lock(url_mu_);
    return url_;
  }

  ClientOptions Options(std::stop_token stop = {}) { return {&clock_, kPassword, stop}; }

  // Runs f in the hub's namespace within the test's limit.
  template <typename F>
  auto InHub(F f) {
    auto result = std::async(std::launch::async, [&] {
      decltype(f()) out;
      net_->hub().Call([&] { out = f(); });
      return out;
    });
    if (result.wait_for(kLimit) != std::future_status::ready) ADD_FAILURE() << "call did not return in time";
    return result.get();
  }

  std::shared_ptr<Client> Connect(const std::string& model = "chuangmi.camera.ipc019") {
    const std::string url = Url(0, model);
    return InHub([&] { return Client::New(url, Options()); });
  }

  void Send(const std::vector<Media>& packets) {
    for (const auto& m : packets) miss_->SendMedia(m.codec_id, seq_++, m.flags, m.ms, m.bytes);
  }

  std::shared_ptr<live::Stream> NewStream() {
    return live::Stream::New(
        [this](std::stop_token stop) {
          std::shared_ptr<live::Producer> p;
          const std::string url = CurrentUrl();
          net_->hub().Call([&] { p = Producer::Dial(url, Options(stop)); });
          return p;
        },
        {}, clock_);
  }

  // Opens stream_ with a frame subscriber; the dial probes the first
  // packets, which `probe` sends once the camera was asked for media.
  void OpenStream(live::FrameSubscriber fn, const std::vector<Media>& probe) {
    stream_ = NewStream();
    auto sub = std::async(std::launch::async, [&] { return stream_->Subscribe(std::move(fn), false); });
    ASSERT_TRUE(WaitUntil([&] { return miss_->media_started(); }, kLimit));
    Send(probe);
    ASSERT_EQ(sub.wait_for(kLimit), std::future_status::ready);
    sub.get();
  }

  // Waits until the hub's latest command is `id`; how many times it came.
  size_t TimesOnceLast(uint32_t id) {
    EXPECT_TRUE(WaitUntil([&] { return miss_->Commands().back().id == id; }, kLimit));
    size_t n = 0;
    for (const auto& c : miss_->Commands()) n += c.id == id;
    return n;
  }

  // Moves the clock 9 s (the call must still wait) and 1 s more (it must
  // end then), and returns the call's error text.
  std::string EndsAtTheTenthSecond(std::future<std::string>& call) {
    clock_.Advance(9s);
    EXPECT_EQ(call.wait_for(200ms), std::future_status::timeout);
    clock_.Advance(1s);
    if (call.wait_for(kLimit) != std::future_status::ready) ADD_FAILURE() << "call did not end";
    return call.get();
  }

  std::unique_ptr<testkit::CameraNet> net_;
  base::FakeClock clock_;
  xiaomi::crypto::KeyPair keys_;
  std::unique_ptr<CamSimCs2> cs2_;
  std::unique_ptr<CamSimTutk> tutk_;
  std::unique_ptr<CamSimMiss> miss_;
  std::mutex url_mu_;
  std::string url_;
  uint32_t seq_ = 0;
  std::shared_ptr<Client> client_;
  std::shared_ptr<live::Stream> stream_;
};

TEST_P(SessionTest, LogsInAndMatchesRepliesToTheirCommands) {
  StartCamera({.others_first = {{0x200, "first"}, {0x201, "second"}}});
  client_ = Connect();
  const auto commands = miss_->Commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(base::AsText(commands[0].body), R"({"public_key":")" + base::HexEncode(keys_.public_key) +
                                                R"(","sign":"c2lnbg==","uuid":"","support_encrypt":0})");

  auto speaker = client_->Exchange({}, 262, {}, 263, 5s);
  ASSERT_FALSE(speaker.error);
  ASSERT_TRUE(speaker.reply);
  EXPECT_EQ(base::AsText(speaker.reply->body), "0");
  ASSERT_EQ(speaker.others.size(), 2u);
  EXPECT_EQ(speaker.others[0].cmd, 0x200u);
  EXPECT_EQ(speaker.others[1].cmd, 0x201u);

  auto motor = client_->MotorStep({}, 3, 5s);
  ASSERT_TRUE(motor.reply);
  const auto position = ParseMotorReply(motor.reply->body);
  EXPECT_TRUE(position.has_position);
  EXPECT_EQ(position.angle, 12.5);
  EXPECT_EQ(base::AsText(miss_->Commands().back().body), R"({"operation":3})");
}

TEST_P(SessionTest, RepliesInTheOtherByteOrderAreDecrypted) {
  StartCamera({.swapped_reply_id = true});
  client_ = Connect();
  auto r = client_->Exchange({}, 262, {}, 263, 5s);
  ASSERT_TRUE(r.reply);
  EXPECT_EQ(base::AsText(r.reply->body), "0");
}

TEST_P(SessionTest, ACameraSilentAfterTheLoginEndsTheDialAtTenSeconds) {
  StartCamera({.login = CamSimMiss::Answer::kSilent});
  const std::string url = Url(0);
  auto dial = std::async(std::launch::async, [&] {
    std::string error;
    net_->hub().Call([&] { error = testkit::ErrorText([&] { Client::New(url, Options()); }); });
    return error;
  });
  ASSERT_TRUE(WaitUntil([&] { return !miss_->Commands().empty(); }, kLimit));
  const std::string error = EndsAtTheTenthSecond(dial);
  EXPECT_EQ(error.rfind("miss: auth: ", 0), 0u) << error;
  EXPECT_NE(error.find("i/o timeout"), std::string::npos) << error;
}

TEST_P(SessionTest, ARefusedLoginIsAnAuthError) {
  StartCamera({.login = CamSimMiss::Answer::kRefuse, .login_reply_id = 0x999});
  const std::string url = Url(0);
  const std::string error = InHub([&] { return testkit::ErrorText([&] { Client::New(url, Options()); }); });
  EXPECT_EQ(error, R"(miss: auth: "{\"result\":\"fail\",\"code\":-6}")");
}

struct AvCase {
  bool h265;
  uint32_t audio_codec, flags;
  std::string name, rate;
  uint32_t clock_rate;
  uint16_t channels;
};

// The probe packets: audio before the first keyframe (dropped), then the
// keyframe, which opens with its parameter sets.
TEST_P(SessionTest, AStreamDeliversEveryPictureKeyframeFirstAndTheAudio) {
  for (const AvCase& c :
       {AvCase{false, 1027, 0, "pcma", "8000", 8000, 1}, AvCase{true, 1027, 0x08, "pcma", "16000", 16000, 1},
        AvCase{false, 1032, 0, "opus", "48000", 48000, 2}}) {
    SCOPED_TRACE(c.name + "/" + c.rate + (c.h265 ? " h265" : " h264"));
    StartCamera();
    const auto& video = Video(c.h265);
    const auto opus = CamSimMiss::EncodeOpus(int(video.size()) + 2);
    auto audio = [&](size_t i) {
      return Media{c.audio_codec, c.flags, 0, c.audio_codec == 1027 ? Alaw(320, int(i)) : opus[i]};
    };
    const int64_t t0 = 1'700'000'000'000;
    std::mutex mu;
    std::vector<live::Frame> frames;
    OpenStream(
        [&](const live::Frame& f) {
          std::lock_guard lock(mu);
          frames.push_back(f);
        },
        {audio(0), audio(1), Media{c.h265 ? 5u : 4u, 0, t0, video[0]}});

    std::vector<Bytes> heard;
    live::AudioCodec tapped;
    auto tap = live::NewAudioTap([&](const live::AudioPacket& p) {
      std::lock_guard lock(mu);
      heard.emplace_back(p.payload.begin(), p.payload.end());
      tapped = {p.codec, p.clock_rate, p.channels};
    });
    stream_->AddConsumer(tap);
    for (size_t i = 1; i < video.size(); ++i)
      Send({Media{c.h265 ? 5u : 4u, 0, t0 + int64_t(i) * 40, video[i]}, audio(i + 1)});
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::lock_guard lock(mu);
          return frames.size() == video.size() && heard.size() == video.size() - 1;
        },
        kLimit));
    std::lock_guard lock(mu);
    EXPECT_TRUE(frames[0].keyframe);
    EXPECT_EQ(frames[0].codec, c.h265 ? "H265" : "H264");
    EXPECT_EQ(frames[3].timestamp, uint32_t(uint64_t(t0 + 120) * 90));
    Bytes all;
    for (const auto& f : frames) all.insert(all.end(), f.data->begin(), f.data->end());
    EXPECT_EQ(CamSimMiss::DecodedFrames(c.h265, all), int(video.size()));
    EXPECT_EQ(tapped.name, c.name);
    EXPECT_EQ(tapped.clock_rate, c.clock_rate);
    EXPECT_EQ(tapped.channels, c.channels);
    EXPECT_EQ(heard.front(), audio(2).bytes);
    EXPECT_EQ(heard.back(), audio(video.size()).bytes);
    stream_->RemoveConsumer(tap);
    stream_->Close();
    stream_.reset();
    StopCamera();
  }
}

TEST_P(SessionTest, TenSecondsOfSilenceEndStartAndTheStreamDialsAgain) {
  StartCamera();
  const auto& video = Video(false);
  std::atomic<int> keyframes{0};
  OpenStream([&](const live::Frame& f) { keyframes += f.keyframe; },
             {Media{1027, 0, 0, Alaw(320, 0)}, Media{4, 0, 1000, video[0]}});
  ASSERT_TRUE(WaitUntil([&] { return keyframes == 1; }, kLimit));

  // A second camera on other ports takes the next dial.
  auto first_cs2 = std::move(cs2_);
  auto first_tutk = std::move(tutk_);
  auto first_miss = std::move(miss_);
  StartCamera({}, IsTutk(transport()) ? 32771 : 32118);
  clock_.Advance(10s);
  ASSERT_TRUE(WaitUntil([&] { return stream_->Status().reconnects > 0 || miss_->media_started(); }, kLimit));
  // The reconnect waits out its back-off on the clock.
  ASSERT_TRUE(WaitUntil(
      [&] {
        clock_.Advance(1s);
        return miss_->media_started();
      },
      kLimit));
  Send({Media{1027, 0, 0, Alaw(320, 0)}, Media{4, 0, 2000, video[0]}});
  ASSERT_TRUE(WaitUntil([&] { return keyframes == 2; }, kLimit));
  first_miss.reset();
}

TEST_P(SessionTest, StartEndsWithTheReadErrorAfterTenSecondsWithoutMedia) {
  StartCamera();
  const std::string url = Url(0);
  auto dial = std::async(std::launch::async, [&] {
    std::shared_ptr<Producer> p;
    net_->hub().Call([&] { p = Producer::Dial(url, Options()); });
    return p;
  });
  ASSERT_TRUE(WaitUntil([&] { return miss_->media_started(); }, kLimit));
  Send({Media{4, 0, 1000, Video(false)[0]}, Media{1027, 0, 0, Alaw(320, 0)}});
  ASSERT_EQ(dial.wait_for(kLimit), std::future_status::ready);
  auto producer = dial.get();
  auto started = std::async(std::launch::async, [&] { return testkit::ErrorText([&] { producer->Start(); }); });
  clock_.Advance(9s);
  Send({Media{4, 0, 1040, Video(false)[1]}});
  // The deadline moved with that packet: 9 s more are not enough.
  ASSERT_TRUE(WaitUntil([&] { return producer->bytes_received() > Video(false)[0].size() + 320; }, kLimit));
  const std::string error = EndsAtTheTenthSecond(started);
  EXPECT_EQ(error.rfind("miss: read media: ", 0), 0u) << error;
  EXPECT_NE(error.find("i/o timeout"), std::string::npos) << error;
  producer->Stop();
}

TEST_P(SessionTest, StoppingTheDialClosesTheTransport) {
  StartCamera();
  const std::string url = Url(0);
  std::stop_source stop;
  auto dial = std::async(std::launch::async, [&] {
    std::string error;
    net_->hub().Call([&] { error = testkit::ErrorText([&] { Producer::Dial(url, Options(stop.get_token())); }); });
    return error;
  });
  // The camera never sends media: the probe waits until the stop.
  ASSERT_TRUE(WaitUntil([&] { return miss_->media_started(); }, kLimit));
  stop.request_stop();
  ASSERT_EQ(dial.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(dial.get(), "miss: dial stopped");
}

TEST_P(SessionTest, SpeakerPacketsReachTheCamera) {
  StartCamera();
  client_ = Connect();
  auto [speaker, reply] = client_->OpenSpeaker({}, "pcma", "pcma", 5s);
  ASSERT_TRUE(speaker);
  const Bytes audio = Alaw(1000, 1);
  if (transport() == Transport::kTutk25) {
    const Sentinel* s = nullptr;
    testkit::ErrorText([&] { speaker->Write(audio); }, &s);
    EXPECT_EQ(s, &tutk::kErrNoFrameMessage);
  } else {
    speaker->Write(audio);
    ASSERT_TRUE(WaitUntil([&] { return miss_->SpeakerPackets().size() == 3; }, kLimit));
    const auto packets = miss_->SpeakerPackets();
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(packets[i].codec_id, 1027u);
      EXPECT_EQ(packets[i].length_field, 328u);  // the encrypted length
      EXPECT_EQ(packets[i].timestamp, clock_.NowMs());
      EXPECT_EQ(packets[i].audio, Bytes(audio.begin() + long(i * 320), audio.begin() + long(i * 320 + 320)));
    }
  }
  speaker->Close();
  speaker->Close();
  EXPECT_EQ(TimesOnceLast(264), 1u);
}

TEST_P(SessionTest, TheBackChannelSendsWholeSpeakerPackets) {
  StartCamera();
  OpenStream([](const live::Frame&) {}, {Media{1027, 0, 0, Alaw(320, 0)}, Media{4, 0, 1000, Video(false)[0]}});
  auto producer = std::dynamic_pointer_cast<Producer>(stream_->CurrentProducer());
  ASSERT_TRUE(producer);
  EXPECT_EQ(producer->TalkCodec(), "pcma");
  live::Media talk{"audio", live::Direction::kSendOnly, {producer->medias()[2].codecs[0]}};
  auto receiver = std::make_shared<live::Receiver>(talk, talk.codecs[0]);
  auto added = std::async(std::launch::async, [&] { producer->AddTrack(talk, talk.codecs[0], receiver); });
  // The back channel pauses a second after asking for the speaker.
  ASSERT_TRUE(WaitUntil(
      [&] {
        clock_.Advance(100ms);
        return added.wait_for(0s) == std::future_status::ready;
      },
      kLimit));
  added.get();
  const auto commands = miss_->Commands();
  EXPECT_EQ(commands.back().id, 262u);
  const Bytes audio = Alaw(400, 2);
  receiver->Input(live::OwnedPacket(audio, 0));
  // Version-25 sessions carry no frames from the hub: nothing goes, and the
  // failed sends are not reported.
  if (transport() != Transport::kTutk25) {
    ASSERT_TRUE(WaitUntil([&] { return miss_->SpeakerPackets().size() == 1; }, kLimit));
    EXPECT_EQ(miss_->SpeakerPackets()[0].audio, Bytes(audio.begin(), audio.begin() + 320));
  }
  // Closing the stream stops the camera's media with one command.
  stream_->Close();
  EXPECT_EQ(TimesOnceLast(259), 1u);
}

TEST_P(SessionTest, AShortCommandRecordEndsTheRepliesWhileMediaFlows) {
  if (IsTutk(transport())) GTEST_SKIP() << "short command records are a CS2 fault";
  StartCamera();
  client_ = Connect();
  miss_->SendRecord(Bytes{0x10, 0x01});  // shorter than its 4-byte id
  const auto r = client_->Exchange({}, 262, {}, 263, 5s);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(testkit::ErrorText([&] { std::rethrow_exception(r.error); }), "miss: camera session closed");
  miss_->SendMedia(1027, 9, 0, 0, Alaw(10, 0));
  EXPECT_EQ(InHub([&] { return client_->ReadPacket().sequence; }), 9u);
}

TEST_P(SessionTest, RawStartModelsAskForMediaWithTwoIcamCommands) {
  StartCamera();
  client_ = Connect("isa.camera.df3");
  InHub([&] {
    client_->StartMedia("", "sd", "1");
    return 0;
  });
  ASSERT_TRUE(WaitUntil([&] { return miss_->Commands().size() == 3; }, kLimit));
  const auto c = miss_->Commands();
  EXPECT_TRUE(miss_->media_started());
  EXPECT_EQ(c[1].id, 0x7FFFFFFFu);
  EXPECT_EQ(base::AsText(c[1].body), "4943414dd507ff0000000000000000010000000000000001");
  EXPECT_EQ(base::AsText(c[2].body), "4943414dd807ff000000000000000002000000000000000101");
}

INSTANTIATE_TEST_SUITE_P(Transports, SessionTest,
                         ::testing::Values(Transport::kCs2Udp, Transport::kCs2Tcp, Transport::kTutk16,
                                           Transport::kTutk25),
                         [](const auto& info) { return Name(info.param); });

}  // namespace
}  // namespace tavrel::provider::mihome::miss

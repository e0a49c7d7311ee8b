// A video track whose codec is picked once its camera binds: the answer
// takes every offered H.264 (packetization-mode 1) and H.265 payload type,
// and Choose sends with the best fit for the camera's codec.
#include "webrtc/local_track.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/clock.h"
#include "webrtc/media_negotiation.h"

namespace tavrel::webrtc {
namespace {

// What Chromium offers for a recvonly video m-line, shortened.
SdpMedia ChromiumVideo() {
  std::string text =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 102 103 104 106 112 116 45\r\n"
      "a=mid:0\r\na=recvonly\r\n"
      "a=rtpmap:96 VP8/90000\r\n"
      "a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack pli\r\n"
      "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
      "a=rtpmap:103 H264/90000\r\na=fmtp:103 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f\r\n"
      "a=rtpmap:104 H264/90000\r\na=fmtp:104 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
      "a=rtpmap:106 H264/90000\r\na=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f\r\n"
      "a=rtpmap:112 H264/90000\r\na=fmtp:112 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f\r\n"
      "a=rtpmap:116 red/90000\r\n"
      "a=rtpmap:45 H265/90000\r\na=fmtp:45 level-id=93;profile-id=1;tier-flag=0;tx-mode=SRST\r\n";
  return SdpSession::Parse(text).media.at(0);
}

class Recorder : public RtpOutput {
 public:
  bool SendRtp(std::span<const uint8_t> packet) override {
    if (auto v = ParseRtp(packet)) payload_types.push_back(v->payload_type);
    return true;
  }
  bool SendRtcp(std::span<const uint8_t>) override { return true; }
  std::vector<uint8_t> payload_types;
};

}  // namespace

struct LocalTrackTesting {
  static void Bind(LocalTrack& t, std::shared_ptr<RtpStreamSender> s, std::vector<OfferedCodec> c) {
    t.Bind(std::move(s), std::move(c));
  }
};

namespace {

RtpCodec Source(std::string name, std::string fmtp = "") {
  RtpCodec c;
  c.mime = "video/" + name;
  c.fmtp = std::move(fmtp);
  return c;
}

TEST(LocalTrackTest, AnswerTakesEverySendableVideoPayloadType) {
  auto track = LocalTrack::VideoChosenAtBind("v0", "tavrel");
  MediaChoice choice = ChooseMedia(ChromiumVideo(), {Direction::kSendRecv, {}, DefaultCodecs(), track.get(), 42, "cn"});
  ASSERT_TRUE(choice.answer.accept);
  // Mode 0 cannot carry our fragmented units; VP8 and red are not ours.
  EXPECT_EQ(choice.answer.formats, (std::vector<std::string>{"102", "104", "106", "112", "45"}));
  ASSERT_EQ(choice.sendable.size(), 5u);
  EXPECT_EQ(choice.send->payload_type, 102);
  EXPECT_TRUE(choice.answer.attributes.Has("sendonly"));
}

TEST(LocalTrackTest, ChooseSendsTheBestFitForTheCamera) {
  auto track = LocalTrack::VideoChosenAtBind("v0", "tavrel");
  MediaChoice choice = ChooseMedia(ChromiumVideo(), {Direction::kSendRecv, {}, DefaultCodecs(), track.get(), 42, "cn"});
  Recorder out;
  base::FakeClock clock;
  RtpSenderConfig config;
  config.payload_type = choice.send->payload_type;
  auto sender = std::make_shared<RtpStreamSender>(config, out, clock);
  LocalTrackTesting::Bind(*track, sender, choice.sendable);
  const std::vector<uint8_t> payload = {0x65, 1, 2, 3};
  const std::vector<std::vector<uint8_t>> payloads = {payload};

  EXPECT_FALSE(track->sending()) << "nothing goes out before a codec is chosen";
  EXPECT_FALSE(track->WritePayloads(payloads, 0));

  struct Case {
    RtpCodec source;
    bool fits;
    uint8_t payload_type;
  } cases[] = {
      {Source("H264", "profile-level-id=640028"), true, 112},  // High: same profile, level ignored
      {Source("H264", "profile-level-id=42e01e"), true, 104},  // constrained baseline exactly
      {Source("H264", "profile-level-id=4d0029"), true, 106},  // Main
      {Source("H264", "profile-level-id=58001f"), true, 102},  // Extended: none better, any H.264
      {Source("H264"), true, 102},                             // no fmtp: Baseline
      {Source("H265"), true, 45},
      {Source("VP9"), false, 0},
  };
  for (const auto& c : cases) {
    out.payload_types.clear();
    EXPECT_EQ(track->Choose(c.source), c.fits) << c.source.fmtp;
    EXPECT_EQ(track->sending(), c.fits);
    EXPECT_EQ(track->WritePayloads(payloads, 90), c.fits);
    if (c.fits) {
      EXPECT_EQ(out.payload_types, (std::vector<uint8_t>{c.payload_type})) << c.source.mime << " " << c.source.fmtp;
    }
  }

  // A renegotiation keeps what the camera asked for.
  ASSERT_TRUE(track->Choose(Source("H265")));
  LocalTrackTesting::Bind(*track, sender, choice.sendable);
  EXPECT_TRUE(track->sending());
}

TEST(LocalTrackTest, OfferWithoutSendableVideoIsDeclined) {
  auto track = LocalTrack::VideoChosenAtBind("v0", "tavrel");
  SdpMedia vp8 = SdpSession::Parse("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
                                   "a=mid:0\r\na=recvonly\r\na=rtpmap:96 VP8/90000\r\n")
                     .media.at(0);
  MediaChoice choice = ChooseMedia(vp8, {Direction::kSendRecv, {}, DefaultCodecs(), track.get(), 42, "cn"});
  EXPECT_FALSE(choice.answer.accept);
  EXPECT_FALSE(choice.send);
}

}  // namespace
}  // namespace tavrel::webrtc

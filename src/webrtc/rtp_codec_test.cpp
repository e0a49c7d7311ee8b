#include "webrtc/rtp_codec.h"

#include <gtest/gtest.h>

namespace tavrel::webrtc {
namespace {

SdpMedia Section(const std::string& lines) {
  return SdpSession::Parse("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + lines).media.at(0);
}

TEST(RtpCodecTest, ReadsOfferedCodecsInOfferOrder) {
  SdpMedia m = Section(
      "m=audio 9 UDP/TLS/RTP/SAVPF 111 8 0 126\r\n"
      "a=rtpmap:111 opus/48000/2\r\n"
      "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
      "a=rtcp-fb:111 transport-cc\r\n"
      "a=rtcp-fb:* nack\r\n"
      "a=rtpmap:126 telephone-event/8000\r\n");
  auto codecs = ReadOfferedCodecs(m);
  ASSERT_EQ(codecs.size(), 4u);
  EXPECT_EQ(codecs[0].payload_type, 111);
  EXPECT_EQ(codecs[0].codec.mime, "audio/opus");
  EXPECT_EQ(codecs[0].codec.clock_rate, 48000u);
  EXPECT_EQ(codecs[0].codec.channels, 2);
  EXPECT_EQ(codecs[0].codec.fmtp, "minptime=10;useinbandfec=1");
  EXPECT_EQ(codecs[0].codec.feedback, (std::vector<std::string>{"transport-cc", "nack"}));
  // Static payload types need no rtpmap.
  EXPECT_EQ(codecs[1].codec.mime, "audio/PCMA");
  EXPECT_EQ(codecs[2].codec.mime, "audio/PCMU");
  EXPECT_EQ(codecs[3].codec.name(), "telephone-event");
}

TEST(RtpCodecTest, SkipsBrokenFormats) {
  SdpMedia m = Section(
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99 200 x 100\r\n"
      "a=rtpmap:96 H264\r\n"          // no clock rate
      "a=rtpmap:97 VP8/abc\r\n"       // clock rate not a number
      "a=rtpmap:98 /90000\r\n"        // no name
      "a=rtpmap:99 H264/0\r\n"        // zero clock rate
      "a=rtpmap:200 H264/90000\r\n"   // not a payload type
      "a=rtpmap:100\r\n"              // nothing after the type
      "a=fmtp:101 packetization-mode=1\r\n"
      "a=rtcp-fb:nack\r\n");
  EXPECT_TRUE(ReadOfferedCodecs(m).empty());
  EXPECT_TRUE(ReadOfferedCodecs(Section("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n")).empty());
}

TEST(RtpCodecTest, MatchesByNameRateChannelsAndH264Profile) {
  auto offered = [](std::string mime, uint32_t rate, uint16_t channels, std::string fmtp) {
    return RtpCodec{std::move(mime), rate, channels, std::move(fmtp), {}};
  };
  struct Case {
    RtpCodec ours;
    RtpCodec theirs;
    bool match;
  } cases[] = {
      {H264Codec("42e01f"), offered("video/h264", 90000, 0, "packetization-mode=1;profile-level-id=42E034"), true},
      {H264Codec("42e01f"), offered("video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42001f"), false},
      {H264Codec("42e01f"), offered("video/H264", 90000, 0, "profile-level-id=42e01f"), false},  // mode 0
      {H264Codec("640032"), offered("video/H264", 90000, 0, "packetization-mode=1;profile-level-id=64001f"), true},
      {H264Codec("42e01f"), offered("video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42e0"), false},
      {RtpCodec{"video/H264", 90000, 0, "", {}}, offered("video/H264", 90000, 0, "profile-level-id=4d001f"), true},
      {H265Codec(), offered("video/H265", 90000, 0, "level-id=93"), true},
      {OpusCodec(), offered("audio/OPUS", 48000, 2, ""), true},
      {OpusCodec(), offered("audio/opus", 48000, 1, ""), false},
      {PcmaCodec(), offered("audio/PCMA", 8000, 0, ""), true},
      {PcmaCodec(), offered("audio/PCMA", 16000, 1, ""), false},
      {PcmaCodec(), offered("video/PCMA", 8000, 0, ""), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.ours.Matches(c.theirs), c.match) << c.ours.mime << " " << c.ours.fmtp << " vs " << c.theirs.mime << " "
                                                 << c.theirs.fmtp;
  }
}

TEST(RtpCodecTest, FindsOneByteExtensionIds) {
  SdpMedia m = Section(
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
      "a=extmap:3/sendrecv http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
      "a=extmap:15 urn:ietf:params:rtp-hdrext:sdes:mid\r\n");
  EXPECT_EQ(ExtensionId(m, kAbsSendTimeUri), 3);
  EXPECT_EQ(ExtensionId(m, kMidUri), 0);  // 15 is not a one-byte id
  EXPECT_EQ(ExtensionId(m, "urn:x"), 0);
}

}  // namespace
}  // namespace tavrel::webrtc

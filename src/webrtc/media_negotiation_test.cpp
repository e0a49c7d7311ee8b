#include "webrtc/media_negotiation.h"

#include <gtest/gtest.h>

namespace tavrel::webrtc {
namespace {

SdpMedia Video(std::string_view direction) {
  std::string text = std::string("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n") +
                     "m=video 9 UDP/TLS/RTP/SAVPF 96 98 102\r\n"
                     "a=mid:1\r\n"
                     "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
                     "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
                     "a=" + std::string(direction) + "\r\n"
                     "a=rtcp-rsize\r\n"
                     "a=rtpmap:96 VP8/90000\r\n"
                     "a=rtpmap:98 H264/90000\r\n"
                     "a=rtcp-fb:98 nack\r\n"
                     "a=rtcp-fb:98 transport-cc\r\n"
                     "a=fmtp:98 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
                     "a=rtpmap:102 H264/90000\r\n"
                     "a=rtcp-fb:102 nack pli\r\n"
                     "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
  return SdpSession::Parse(text).media.at(0);
}

TEST(MediaNegotiationTest, DirectionFollowsBothSidesAndTheTrack) {
  LocalTrack track(H264Codec("42e01f"), "video", "tavrel");
  struct Case {
    const char* offered;
    Direction wish;
    bool with_track;
    Direction answer;
  } cases[] = {
      {"recvonly", Direction::kSendRecv, true, Direction::kSendOnly},
      {"recvonly", Direction::kSendRecv, false, Direction::kInactive},
      {"sendrecv", Direction::kSendRecv, true, Direction::kSendRecv},
      {"sendrecv", Direction::kSendOnly, true, Direction::kSendOnly},
      {"sendrecv", Direction::kRecvOnly, true, Direction::kRecvOnly},
      {"sendonly", Direction::kSendRecv, true, Direction::kRecvOnly},
      {"inactive", Direction::kSendRecv, true, Direction::kInactive},
  };
  for (const auto& c : cases) {
    MediaWish wish{c.wish, {}, DefaultCodecs(), c.with_track ? &track : nullptr, 42, "cn"};
    MediaChoice choice = ChooseMedia(Video(c.offered), wish);
    EXPECT_TRUE(choice.answer.accept);
    EXPECT_EQ(choice.direction, c.answer) << c.offered << " " << DirectionName(c.wish);
    EXPECT_TRUE(choice.answer.attributes.Has(DirectionName(c.answer)));
    EXPECT_EQ(choice.send.has_value(), Sends(c.answer));
  }
}

TEST(MediaNegotiationTest, SendsTheTracksProfileWithItsFeedbackAndSsrc) {
  LocalTrack track(H264Codec("42e01f"), "video", "tavrel");
  MediaChoice choice = ChooseMedia(Video("recvonly"), {Direction::kSendRecv, {}, DefaultCodecs(), &track, 42, "cn"});
  ASSERT_TRUE(choice.send);
  EXPECT_EQ(choice.send->payload_type, 102);
  // The track's profile first, then the other H.264 the hub handles; VP8 never.
  EXPECT_EQ(choice.answer.formats, (std::vector<std::string>{"102", "98"}));
  EXPECT_EQ(choice.abs_send_time_id, 2);
  EXPECT_EQ(choice.mid_id, 0);  // nothing received
  const auto& a = choice.answer.attributes;
  EXPECT_EQ(a.All("rtcp-fb"), (std::vector<std::string_view>{"102 nack pli", "98 nack"}));
  EXPECT_EQ(a.Get("msid"), "tavrel video");
  EXPECT_EQ(a.All("ssrc"), (std::vector<std::string_view>{"42 cname:cn", "42 msid:tavrel video"}));
  EXPECT_TRUE(a.Has("rtcp-rsize"));
}

TEST(MediaNegotiationTest, PreferencesRestrictTheCodecs) {
  std::vector<RtpCodec> only_42001f = {H264Codec("42001f")};
  LocalTrack track(H264Codec("42e01f"), "video", "tavrel");
  // The track's profile is not among the preferences: nothing to send it with.
  MediaChoice choice = ChooseMedia(Video("sendrecv"), {Direction::kSendRecv, only_42001f, DefaultCodecs(), &track, 1, ""});
  EXPECT_EQ(choice.answer.formats, (std::vector<std::string>{"98"}));
  EXPECT_FALSE(choice.send);
  EXPECT_EQ(choice.direction, Direction::kRecvOnly);
  EXPECT_EQ(choice.mid_id, 4);

  std::vector<RtpCodec> opus = {OpusCodec()};
  MediaChoice none = ChooseMedia(Video("sendrecv"), {Direction::kSendRecv, opus, DefaultCodecs(), nullptr, 1, ""});
  EXPECT_FALSE(none.answer.accept) << "an m-line without a codec we accept is rejected";
}

TEST(MediaNegotiationTest, AnswersDataChannelsInBothForms) {
  auto parse = [](const std::string& m) {
    return SdpSession::Parse("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + m).media.at(0);
  };
  AnswerMedia current = ChooseDataChannels(parse("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"));
  EXPECT_TRUE(current.accept);
  EXPECT_EQ(current.attributes.Get("sctp-port"), "5000");
  EXPECT_EQ(current.attributes.Get("max-message-size"), "262144");
  AnswerMedia old = ChooseDataChannels(parse("m=application 9 DTLS/SCTP 5000\r\n"));
  EXPECT_EQ(old.attributes.Get("sctpmap"), "5000 webrtc-datachannel 65535");
  EXPECT_FALSE(ChooseDataChannels(parse("m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n")).accept);
}

}  // namespace
}  // namespace tavrel::webrtc

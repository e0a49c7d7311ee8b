#include "webrtc/sdp_session.h"

#include <gtest/gtest.h>

#include "webrtc/sdp_answer.h"
#include "webrtc/sdp_transport.h"

namespace tavrel::webrtc {
namespace {

constexpr char kOffer[] =
    "v=0\r\n"
    "o=- 1 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:0\r\n"
    "a=ice-ufrag:abcd\r\n"
    "a=ice-pwd:0123456789abcdefghijkl\r\n"
    "a=fingerprint:sha-256 AA:BB:CC\r\n"
    "a=setup:actpass\r\n"
    "a=rtcp-mux\r\n"
    "a=recvonly\r\n"
    "a=candidate:1 1 udp 2122260223 4a1b.local 50000 typ host generation 0\r\n"
    "a=candidate:2 1 tcp 1518280447 192.168.1.9 9 typ host tcptype active\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=mid:1\r\n"
    "a=sctp-port:5000\r\n";

std::string WithMedia(int count) {
  std::string s = "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\n";
  for (int i = 0; i < count; ++i) s += "m=audio 9 UDP/TLS/RTP/SAVPF 0\na=mid:" + std::to_string(i) + "\n";
  return s;
}

TEST(SdpSessionTest, ParsesOfferAndReadsTransport) {
  SdpSession s = ParseOffer(kOffer);
  ASSERT_EQ(s.media.size(), 2u);
  EXPECT_EQ(s.media[0].kind, "video");
  EXPECT_EQ(s.media[0].formats, (std::vector<std::string>{"96", "97"}));
  EXPECT_EQ(s.media[1].Mid(), "1");
  EXPECT_TRUE(s.media[0].attributes.Has("rtcp-mux"));

  OfferTransport t = ReadOfferTransport(s);
  EXPECT_EQ(t.ice.ufrag, "abcd");
  EXPECT_EQ(t.role, DtlsRole::kServer);
  ASSERT_EQ(t.fingerprints.size(), 1u);
  EXPECT_EQ(t.fingerprints[0].hash, "sha-256");
  ASSERT_EQ(t.candidates.size(), 2u);
  EXPECT_FALSE(t.candidates[0].Address());  // a .local name is learnt from checks
  EXPECT_EQ(t.candidates[1].tcp_type, "active");
}

TEST(SdpSessionTest, OfferLimits) {
  EXPECT_NO_THROW(ParseOffer(WithMedia(1)));
  EXPECT_NO_THROW(ParseOffer(WithMedia(33)));
  for (int n : {0, 34}) {
    try {
      ParseOffer(WithMedia(n));
      ADD_FAILURE() << n;
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(kSdpMediaCount)) << n;
    }
  }
  std::string exact = WithMedia(1);
  exact += "a=x:" + std::string(kMaxOfferSize - exact.size() - 5, 'y') + "\n";
  ASSERT_EQ(exact.size(), kMaxOfferSize);
  EXPECT_NO_THROW(ParseOffer(exact));
  try {
    ParseOffer(exact + "\n");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(kSdpTooLarge));
  }
}

TEST(SdpSessionTest, RefusesText) {
  for (const char* bad : {"", "hello", "v=1\r\nm=audio 9 RTP 0\r\n", "v=0\r\nm=audio x RTP 0\r\n",
                          "v=0\r\nm=audio 9\r\n", "v=0\r\nX=1\r\n", "v=0\r\na=\r\n", "v=0\r\nm=audio 70000 RTP 0\r\n"}) {
    try {
      ParseOffer(bad);
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(kSdpInvalid) || e.Is(kSdpMediaCount)) << bad;
    }
  }
}

TEST(SdpSessionTest, TransportErrors) {
  std::string no_ice = "v=0\r\nm=audio 9 RTP 0\r\na=fingerprint:sha-256 AA\r\n";
  std::string no_fp = "v=0\r\nm=audio 9 RTP 0\r\na=ice-ufrag:a\r\na=ice-pwd:b\r\n";
  std::string passive = no_fp + "a=fingerprint:sha-256 AA\r\na=setup:passive\r\n";
  EXPECT_THROW(ReadOfferTransport(ParseOffer(no_ice)), Error);
  EXPECT_THROW(ReadOfferTransport(ParseOffer(no_fp)), Error);
  EXPECT_EQ(ReadOfferTransport(ParseOffer(passive)).role, DtlsRole::kClient);
}

TEST(SdpSessionTest, FingerprintsIgnoreOrderAndCase) {
  std::string a = "a=fingerprint:sha-256 AA:BB\r\na=fingerprint:sha-1 CC\r\n";
  std::string b = "a=fingerprint:sha-1 cc\n  a=fingerprint:SHA-256 aa:bb \n";
  EXPECT_EQ(SdpFingerprints(a), SdpFingerprints(b));
  EXPECT_EQ(SdpFingerprints(a), "sha-1 cc,sha-256 aa:bb");
  EXPECT_EQ(SdpFingerprints("v=0\r\n"), "");
}

TEST(SdpAnswerTest, BundlesAcceptedAndRejectsOthers) {
  SdpSession offer = ParseOffer(kOffer);
  AnswerTransport t;
  t.ice = {"ufra", "passwordpasswordpassword"};
  t.fingerprint = "sha-256 11:22";
  IceCandidate host;
  host.foundation = "1";
  host.priority = 2130706431;
  host.host = "192.168.1.20";
  host.port = 8555;
  t.candidates = {host};
  std::vector<AnswerMedia> media(2);
  media[1].accept = true;
  media[1].formats = {"webrtc-datachannel"};
  media[1].attributes.Add("sctp-port", "5000");
  SdpSession answer = SdpSession::Parse(WriteAnswer(offer, t, media));
  ASSERT_EQ(answer.media.size(), 2u);
  EXPECT_EQ(answer.media[0].port, 0);
  EXPECT_EQ(answer.media[1].port, 9);
  EXPECT_EQ(answer.attributes.Get("group"), "BUNDLE 1");
  EXPECT_EQ(answer.media[1].attributes.Get("setup"), "passive");
  EXPECT_EQ(answer.media[1].attributes.Get("candidate"), "1 1 udp 2130706431 192.168.1.20 8555 typ host");
  EXPECT_TRUE(answer.media[1].attributes.Has("end-of-candidates"));
}

// A video m-line (mid 0, muxing RTCP as browsers offer it) and a data
// channel (mid 1) under `group`, answered with `accepted` per m-line.
struct GroupCase {
  const char* name;
  std::string group;  // the offer's a=group line, or empty
  std::vector<bool> accepted;
  std::optional<std::string> answer_group;
  std::vector<bool> rtcp_mux;  // per m-line of the answer
};
void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

class SdpAnswerGroupTest : public ::testing::TestWithParam<GroupCase> {};

TEST_P(SdpAnswerGroupTest, GroupsOnlyWhatWasOfferedAndMuxesTheTag) {
  const GroupCase& c = GetParam();
  std::string offer = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  if (!c.group.empty()) offer += "a=" + c.group + "\r\n";
  offer +=
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdefghijkl\r\n"
      "a=rtcp-mux\r\na=rtpmap:96 VP8/90000\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\na=sctp-port:5000\r\n";
  AnswerTransport t;
  t.ice = {"ufra", "passwordpasswordpassword"};
  t.fingerprint = "sha-256 11:22";
  std::vector<AnswerMedia> media(2);
  for (size_t i = 0; i < media.size(); ++i) {
    media[i].accept = c.accepted[i];
    media[i].formats = {i == 0 ? "96" : "webrtc-datachannel"};
  }
  SdpSession answer = SdpSession::Parse(WriteAnswer(ParseOffer(offer), t, media));
  ASSERT_EQ(answer.media.size(), 2u);
  EXPECT_EQ(answer.attributes.Get("group"), c.answer_group);
  for (size_t i = 0; i < answer.media.size(); ++i) {
    EXPECT_EQ(answer.media[i].port != 0, c.accepted[i]) << "m-line " << i;
    EXPECT_EQ(answer.media[i].attributes.Has("rtcp-mux"), c.rtcp_mux[i]) << "m-line " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Offers, SdpAnswerGroupTest,
    ::testing::Values(
        // The viewer offered only a codec the hub cannot send: the data
        // channel carries the group's transport and must say it muxes RTCP.
        GroupCase{"RefusedFirstLineMakesDataTheMuxedTag", "group:BUNDLE 0 1", {false, true}, "BUNDLE 1", {false, true}},
        GroupCase{"BothAcceptedOnlyRtpMuxes", "group:BUNDLE 0 1", {true, true}, "BUNDLE 0 1", {true, false}},
        GroupCase{"MidOutsideTheOfferedGroupStaysOut", "group:BUNDLE 1", {true, true}, "BUNDLE 1", {true, false}},
        GroupCase{"NoGroupOfferedNoneAnswered", "", {true, true}, std::nullopt, {true, false}},
        GroupCase{"OtherGroupSemanticsAreNotBundle", "group:LS 0 1", {true, true}, std::nullopt, {true, false}}),
    [](const ::testing::TestParamInfo<GroupCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrel::webrtc

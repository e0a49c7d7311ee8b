// Offers shaped like RFC 8843's examples: m-lines offered only inside the
// BUNDLE group (port 0 and a=bundle-only), RTCP component-2 candidates and
// active ICE-TCP candidates. The connection answers each of them inside the
// group, ignores what it does not use, and never refuses the offer.
#include "webrtc/loopback_testing.h"
#include "webrtc/peer_connection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::webrtc {
namespace {

constexpr char kHead[] =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
    "a=fingerprint:sha-256 AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99\r\n";
constexpr char kTransport[] = "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdefghijkl\r\na=setup:actpass\r\na=rtcp-mux\r\n";
constexpr char kCodecsAudio[] = "a=rtpmap:111 opus/48000/2\r\n";
constexpr char kCodecsVideo[] = "a=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\n";

struct Section {
  std::string kind;  // "audio", "video" or "application"
  int port;
  std::string extra;  // lines after the mid
};

// Every section gets its codecs; only the first (the tagged one) carries
// the transport, as a max-bundle offerer writes it.
std::string Offer(const std::vector<Section>& sections, const std::string& group) {
  std::string s = kHead;
  if (!group.empty()) s += "a=group:BUNDLE " + group + "\r\n";
  for (size_t i = 0; i < sections.size(); ++i) {
    const Section& m = sections[i];
    std::string port = std::to_string(m.port);
    if (m.kind == "audio") s += "m=audio " + port + " UDP/TLS/RTP/SAVPF 111\r\n";
    if (m.kind == "video") s += "m=video " + port + " UDP/TLS/RTP/SAVPF 102\r\n";
    if (m.kind == "application") s += "m=application " + port + " UDP/DTLS/SCTP webrtc-datachannel\r\n";
    s += "c=IN IP4 0.0.0.0\r\na=mid:" + std::to_string(i) + "\r\n" + m.extra;
    if (i == 0) s += kTransport;
    if (m.kind == "audio") s += kCodecsAudio;
    if (m.kind == "video") s += kCodecsVideo + std::string("a=recvonly\r\n");
    if (m.kind == "application") s += "a=sctp-port:5000\r\n";
  }
  return s;
}

struct Case {
  const char* name;
  std::vector<Section> sections;
  std::string group;
  std::vector<bool> accepted;  // per m-line of the answer
  std::string answer_group;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PeerConnectionBundleTest : public ::testing::TestWithParam<Case> {
 protected:
  PeerConnectionBundleTest() {
    port_ = std::make_unique<MediaPort>(testing::LoopbackPortOptions());
    pc_ = PeerConnection::Create(*port_);
  }
  ~PeerConnectionBundleTest() override { pc_->Close(); }

  std::unique_ptr<MediaPort> port_;
  std::shared_ptr<PeerConnection> pc_;
};

const char kBundleOnly[] = "a=bundle-only\r\n";

TEST_P(PeerConnectionBundleTest, AnswersInsideTheGroup) {
  const Case& c = GetParam();
  pc_->SetRemoteDescription(Offer(c.sections, c.group));
  for (const auto& t : pc_->Transceivers()) {
    if (t->kind() == MediaKind::kVideo) pc_->AddTrack(std::make_shared<LocalTrack>(H264Codec(), "v" + t->mid(), "tavrel"));
  }
  SdpSession answer = SdpSession::Parse(pc_->CreateAnswer());
  pc_->SetLocalDescription();
  ASSERT_EQ(answer.media.size(), c.accepted.size());
  for (size_t i = 0; i < c.accepted.size(); ++i) {
    EXPECT_EQ(answer.media[i].port != 0, c.accepted[i]) << "m-line " << i;
    EXPECT_EQ(answer.media[i].attributes.Has("inactive"), !c.accepted[i]) << "m-line " << i;
  }
  EXPECT_EQ(answer.attributes.Get("group").value_or(""), c.answer_group);
  for (size_t i = 0; i < c.sections.size(); ++i) {
    if (c.sections[i].kind == "video" && c.accepted[i]) {
      EXPECT_TRUE(answer.media[i].attributes.Has("sendonly")) << "m-line " << i;
    }
    if (c.sections[i].kind == "application" && c.accepted[i]) {
      EXPECT_EQ(answer.media[i].attributes.Get("sctp-port"), "5000");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rfc8843Offers, PeerConnectionBundleTest,
    ::testing::Values(
        Case{"MaxBundleVideoAndDataAfterTheTag",
             {{"audio", 9, ""}, {"video", 0, kBundleOnly}, {"video", 0, kBundleOnly}, {"application", 0, kBundleOnly}},
             "0 1 2 3",
             {true, true, true, true},
             "BUNDLE 0 1 2 3"},
        Case{"PortZeroWithoutBundleOnlyIsDeclined",
             {{"video", 9, ""}, {"video", 0, ""}, {"application", 0, kBundleOnly}},
             "0 2",
             {true, false, true},
             "BUNDLE 0 2"},
        Case{"RtcpComponentTwoCandidatesAreIgnored",
             {{"video", 9,
               "a=candidate:1 1 udp 2113937151 10.0.0.1 50000 typ host\r\n"
               "a=candidate:1 2 udp 2113937150 10.0.0.1 50001 typ host\r\n"},
              {"application", 0, kBundleOnly}},
             "0 1",
             {true, true},
             "BUNDLE 0 1"},
        Case{"ActiveTcpCandidatesAreKeptNotRefused",
             {{"video", 9,
               "a=candidate:2 1 tcp 1518280447 10.0.0.1 9 typ host tcptype active\r\n"
               "a=candidate:3 1 tcp 1518280446 10.0.0.1 50002 typ host tcptype passive\r\n"},
              {"video", 0, kBundleOnly}},
             "0 1",
             {true, true},
             "BUNDLE 0 1"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrel::webrtc

// DTLS retransmission against python3-aiortc: the kernel drops the hub's
// first handshake flights on purpose and the handshake must still
// complete, in both DTLS roles.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testkit/netns.h"
#include "testkit/tempdir.h"
#include "webrtc/media_port.h"
#include "webrtc/transport_testing.h"
#include "webrtc/transport_webrtc.h"

namespace tavrel::webrtc {
namespace {

struct Loss {
  const char* name;
  bool hub_is_client;
  // nft match on the datagram: record content type (byte 0) and the type
  // of the first handshake message (byte 13).
  const char* match;
  int dropped;  // how many such datagrams
};

void PrintTo(const Loss& loss, std::ostream* os) { *os << loss.name; }

class DtlsRetransmitTest : public ::testing::TestWithParam<Loss> {};

TEST_P(DtlsRetransmitTest, HandshakeCompletesDespiteLostFlights) {
  if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
  const Loss& loss = GetParam();
  testkit::TempDir dir;
  testing::TwoHosts hosts;
  // Chosen DTLS datagrams leaving the media port: the first ones are
  // dropped and counted.
  std::ofstream(dir / "drop.nft") << "table inet tavrel_dtls {\n chain out {\n"
                                  << "  type filter hook output priority 0;\n"
                                  << "  udp sport " << hosts.port->port() << " " << loss.match
                                  << " numgen inc mod 1000000 < " << loss.dropped << " counter drop\n }\n}\n";
  hosts.hub.Exec("nft -f " + (dir / "drop.nft").string());

  testing::AiortcOfferer peer(hosts.viewer, dir.path());
  std::string offer_text = peer.Offer();
  ASSERT_FALSE(offer_text.empty()) << "aiortc wrote no offer";
  if (loss.hub_is_client) {
    // Offering "passive" makes the hub the DTLS client.
    size_t at = offer_text.find("a=setup:actpass");
    ASSERT_NE(at, std::string::npos) << offer_text;
    offer_text.replace(at, 15, "a=setup:passive");
  }
  SdpSession offer = ParseOffer(offer_text);
  auto hub = std::make_shared<testing::RecordingListener>();
  auto transport = WebRtcTransport::Open(*hosts.port, offer, {}, hub);
  ASSERT_EQ(transport->AnswerParameters().role, loss.hub_is_client ? DtlsRole::kClient : DtlsRole::kServer);
  peer.Answer(testing::DataChannelAnswer(offer, *transport));

  EXPECT_TRUE(hub->WaitForState(TransportState::kConnected)) << peer.Log();
  // The peer's data channel opens only once its side is connected too.
  EXPECT_TRUE(hub->WaitForSctp()) << peer.Log();
  const std::string rules = hosts.hub.Exec("nft list table inet tavrel_dtls");
  EXPECT_NE(rules.find("counter packets " + std::to_string(loss.dropped) + " "), std::string::npos) << rules;
  transport->Close();
}

INSTANTIATE_TEST_SUITE_P(
    Losses, DtlsRetransmitTest,
    ::testing::Values(
        // aiortc as server only answers: the hub's timer must resend its hello.
        Loss{"ClientHellos", true, "@th,64,8 22 @th,168,8 1", 2},
        // The hub's last flight (NewSessionTicket, ChangeCipherSpec,
        // Finished) is lost after the hub counts itself connected: it must
        // send it again when aiortc repeats its own flight.
        Loss{"FinalFlight", false, "@th,64,8 22 @th,168,8 4", 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrel::webrtc

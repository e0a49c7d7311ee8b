// python3-aiortc, a second WebRTC stack written apart from ours, offers to
// a transport on the media port and must reach "connected".
#include <gtest/gtest.h>

#include "testkit/netns.h"
#include "testkit/tempdir.h"
#include "webrtc/media_port.h"
#include "webrtc/rtp_packet.h"
#include "webrtc/transport_testing.h"
#include "webrtc/transport_webrtc.h"

namespace tavrel::webrtc {
namespace {

TEST(AiortcTest, ConnectsAndOpensDataChannel) {
  if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
  testkit::TempDir dir;
  testing::TwoHosts hosts;
  testing::AiortcOfferer peer(hosts.viewer, dir.path());

  std::string offer_text = peer.Offer();
  ASSERT_FALSE(offer_text.empty()) << "aiortc wrote no offer";
  SdpSession offer = ParseOffer(offer_text);
  auto hub = std::make_shared<testing::RecordingListener>();
  auto transport = WebRtcTransport::Open(*hosts.port, offer, {}, hub);
  // Media goes out only while connected: the send path reads the keys and
  // the selected path published by the network thread.
  std::vector<uint8_t> rtp(112);
  WriteRtp({.payload_type = 96, .sequence = 1, .ssrc = 7}, std::vector<uint8_t>(100, 1), rtp);
  const RtpParts run[] = {{std::span(rtp).first(12), std::span(rtp).subspan(12)}, {std::span(rtp).first(12), {}}};
  EXPECT_FALSE(transport->SendRtp(rtp));
  EXPECT_EQ(transport->SendRtpRun(run), 0u);
  peer.Answer(testing::DataChannelAnswer(offer, *transport));

  EXPECT_TRUE(hub->WaitForState(TransportState::kConnected)) << offer_text << peer.Log();
  EXPECT_EQ(transport->SelectedPath(), "host/host/udp");
  EXPECT_TRUE(hub->WaitForSctp());
  EXPECT_TRUE(transport->SendRtp(rtp));
  EXPECT_EQ(transport->SendRtpRun(run), 2u);
  transport->Close();
  EXPECT_EQ(transport->state(), TransportState::kClosed);
  EXPECT_FALSE(transport->SendRtp(rtp));
  EXPECT_EQ(transport->SendRtpRun(run), 0u);
}

}  // namespace
}  // namespace tavrel::webrtc

// python3-aiortc, a second WebRTC stack written apart from ours, offers to
// a transport on the media port and must reach "connected".
#include <gtest/gtest.h>

#include "testkit/netns.h"
#include "testkit/tempdir.h"
#include "webrtc/media_port.h"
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
  peer.Answer(testing::DataChannelAnswer(offer, *transport));

  EXPECT_TRUE(hub->WaitForState(TransportState::kConnected)) << offer_text << peer.Log();
  EXPECT_EQ(transport->SelectedPath(), "host/host/udp");
  EXPECT_TRUE(hub->WaitForSctp());
  transport->Close();
  EXPECT_EQ(transport->state(), TransportState::kClosed);
}

}  // namespace
}  // namespace tavrel::webrtc

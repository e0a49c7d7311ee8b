// python3-aiortc, a second WebRTC stack written apart from ours, offers to
// a transport on the media port and must reach "connected".
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "testkit/netns.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "webrtc/media_port.h"
#include "webrtc/transport_testing.h"
#include "webrtc/transport_webrtc.h"

namespace tavrel::webrtc {
namespace {

std::string ReadWhenThere(const std::filesystem::path& path) {
  testkit::WaitUntil([&] { return std::filesystem::exists(path); }, std::chrono::seconds(30));
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AiortcTest, ConnectsAndOpensDataChannel) {
  if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
  testkit::TempDir dir;
  testing::TwoHosts hosts;
  testkit::Process peer(hosts.viewer,
                        {"/usr/bin/python3", std::string(TAVREL_TESTDATA) + "/aiortc_offerer.py", dir.path().string()},
                        (dir / "aiortc.log").string());

  std::string offer_text = ReadWhenThere(dir / "offer.sdp");
  ASSERT_FALSE(offer_text.empty()) << "aiortc wrote no offer";
  SdpSession offer = ParseOffer(offer_text);
  testing::RecordingListener hub;
  auto transport = WebRtcTransport::Open(*hosts.port, offer, {}, hub);
  {
    std::ofstream out(dir / "answer.tmp");
    out << testing::DataChannelAnswer(offer, *transport);
  }
  std::filesystem::rename(dir / "answer.tmp", dir / "answer.sdp");

  EXPECT_TRUE(hub.WaitForState(TransportState::kConnected)) << offer_text << peer.Log();
  EXPECT_EQ(transport->SelectedPath(), "host/host/udp");
  EXPECT_TRUE(hub.WaitForSctp());
  transport->Close();
  EXPECT_EQ(transport->state(), TransportState::kClosed);
}

}  // namespace
}  // namespace tavrel::webrtc

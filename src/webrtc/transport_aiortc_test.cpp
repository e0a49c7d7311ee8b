// python3-aiortc, a second WebRTC stack written apart from ours, offers to
// a transport on the media port and must reach "connected".
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testkit/netns.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "webrtc/media_port.h"
#include "webrtc/transport_testing.h"
#include "webrtc/transport_webrtc.h"

namespace tavrel::webrtc {
namespace {

std::string WaitForFile(const std::filesystem::path& path) {
  // Hang guard: aiortc writes its offer within a second or two.
  for (int i = 0; i < 600 && !std::filesystem::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AiortcTest, ConnectsAndOpensDataChannel) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  testkit::TempDir dir;
  testkit::NetnsPair ns("ai");
  std::unique_ptr<MediaPort> port;
  {
    testkit::EnterNetns enter(ns.a());
    MediaPortOptions o;
    o.port = 0;
    auto address = *TransportAddress::Parse(ns.a_address(), 0);
    o.addresses = [address] { return std::vector<TransportAddress>{address}; };
    port = std::make_unique<MediaPort>(o);
  }
  testkit::Process peer({"ip", "netns", "exec", ns.b(), "/usr/bin/python3",
                         std::string(TAVREL_TESTDATA) + "/aiortc_offerer.py", dir.path().string()},
                        (dir / "aiortc.log").string());

  std::string offer_text = WaitForFile(dir / "offer.sdp");
  ASSERT_FALSE(offer_text.empty()) << "aiortc wrote no offer";
  SdpSession offer = ParseOffer(offer_text);
  testing::RecordingListener hub;
  auto transport = WebRtcTransport::Open(*port, offer, {}, hub);
  {
    std::ofstream out(dir / "answer.tmp");
    out << testing::DataChannelAnswer(offer, *transport);
  }
  std::filesystem::rename(dir / "answer.tmp", dir / "answer.sdp");

  EXPECT_TRUE(hub.WaitForState(TransportState::kConnected)) << offer_text << WaitForFile(dir / "aiortc.log");
  EXPECT_EQ(transport->SelectedPath(), "host/host/udp");
  EXPECT_TRUE(hub.WaitForSctp());
  transport->Close();
  EXPECT_EQ(transport->state(), TransportState::kClosed);
}

}  // namespace
}  // namespace tavrel::webrtc

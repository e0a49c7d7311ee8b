// python3-aiortc, a WebRTC stack written apart from ours, offers to a peer
// connection of ours: its data channel echoes text and binary messages of
// 64 KiB both ways, and in the audio test its G.711 reaches the hub while
// the hub's reaches it.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "testkit/netns.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "webrtc/peer_connection.h"
#include "webrtc/peer_testing.h"
#include "webrtc/rtp_audio_depacketizer.h"
#include "webrtc/transport_testing.h"

namespace tavrel::webrtc {
namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AiortcPeerTest : public ::testing::Test {
 protected:
  void Run(const std::string& mode) {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    testing::TwoHosts hosts;
    testkit::Process peer(hosts.viewer,
                          {"/usr/bin/python3", std::string(TAVREL_TESTDATA) + "/aiortc_peer.py", dir_.path().string(), mode},
                          (dir_ / "aiortc.log").string());
    ASSERT_TRUE(testkit::WaitUntil([&] { return std::filesystem::exists(dir_ / "offer.sdp"); })) << peer.Log();

    std::atomic<int> heard{0};  // outlives the connection whose handler counts into it
    auto pc = PeerConnection::Create(*hosts.port);
    pc->OnDataChannel([](std::shared_ptr<DataChannel> ch) { testing::ServeEcho(ch); });
    pc->OnTrack([&](std::shared_ptr<RemoteTrack> track, std::shared_ptr<Transceiver>) {
      auto codec = track->Codec(kPcmaPayloadType);
      if (!codec) return;
      auto depacketizer = std::make_shared<AudioDepacketizer>(AudioCodec::kPcma, kPcmaPayloadType);
      track->OnRtp([&heard, depacketizer](const RtpView& p) {
        if (auto frame = depacketizer->Push(p); frame && frame->samples > 0) ++heard;
      });
    });
    pc->SetRemoteDescription(ReadFile(dir_ / "offer.sdp"));
    std::shared_ptr<LocalTrack> talk;
    for (const auto& t : pc->Transceivers()) {
      if (t->kind() != MediaKind::kAudio) continue;
      t->SetCodecPreferences({PcmaCodec()});
      talk = std::make_shared<LocalTrack>(PcmaCodec(), "audio", "talk-" + t->mid());
      EXPECT_EQ(pc->AddTrack(talk), t);
    }
    pc->CreateAnswer();
    pc->SetLocalDescription();
    {
      std::ofstream out(dir_ / "answer.tmp");
      out << pc->LocalDescription();
    }
    std::filesystem::rename(dir_ / "answer.tmp", dir_ / "answer.sdp");

    auto reported = [&](const std::string& line) {
      return testkit::WaitUntil([&] { return ReadFile(dir_ / "state.txt").find(line + "\n") != std::string::npos; },
                                std::chrono::seconds(30));
    };
    EXPECT_TRUE(reported("echo true")) << ReadFile(dir_ / "state.txt") << peer.Log();
    EXPECT_EQ(pc->SelectedPath(), "host/host/udp");
    if (mode == "audio") {
      ASSERT_TRUE(talk);
      EXPECT_TRUE(testkit::WaitUntil([&] { return heard.load() > 0; })) << "no A-law from aiortc";
      // Silence in A-law, 20 ms a packet as a camera sends it (aiortc
      // decodes only packets of 20 ms, not the 1024-byte regrouped ones).
      testing::Feeder feeder(talk, {std::vector<uint8_t>(160, 0xd5)}, std::chrono::milliseconds(20), 160, true);
      EXPECT_TRUE(reported("heard")) << "aiortc decoded none of our A-law\n" << peer.Log();
    }
    pc->Close();
    EXPECT_EQ(pc->state(), TransportState::kClosed);
  }

  testkit::TempDir dir_;
};

TEST_F(AiortcPeerTest, EchoesDataChannel) { Run("data"); }

TEST_F(AiortcPeerTest, ExchangesAudio) { Run("audio"); }

}  // namespace
}  // namespace tavrel::webrtc

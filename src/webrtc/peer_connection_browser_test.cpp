// Headless Chromium against a peer connection of ours: it receives an H.264
// track made by ffmpeg and decodes it, echoes data channels both ways, gets
// a small message past another channel's backlog, adds its microphone by
// renegotiation, restarts ICE with the channels open, and has its NACKs
// answered while packets are dropped on purpose.
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/netns.h"
#include "testkit/page_server.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "webrtc/opus_packet.h"
#include "webrtc/peer_connection.h"
#include "webrtc/peer_testing.h"
#include "webrtc/transport_testing.h"

namespace tavrel::webrtc {
namespace {

using testing::Reports;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr size_t kBacklog = 1 << 20;
constexpr size_t kChunk = 64 * 1024;

// The page runs one scenario: "media" (video, echo, backlog), "renegotiate"
// (microphone added, then an ICE restart), "nack" (video under loss) or
// "vp8" (video offered only in a codec the hub cannot send, and an echo).
constexpr char kPage[] = R"(<!doctype html><html><body><video id=v autoplay muted playsinline></video><script>
const scenario = '@SCENARIO@';
const report = (what) => fetch('/report', {method: 'POST', body: what});
const post = async (path, body) => (await fetch(path, {method: 'POST', body})).text();
const opened = (ch) => new Promise((done) => ch.readyState === 'open' ? done() : ch.addEventListener('open', done, {once: true}));
const next = (ch) => new Promise((done) => ch.addEventListener('message', (e) => done(e.data), {once: true}));
// "vp8" bundles everything on the first m-line's transport.
const pc = new RTCPeerConnection(scenario === 'vp8' ? {iceServers: [], bundlePolicy: 'max-bundle'} : {iceServers: []});
pc.onconnectionstatechange = () => report('state ' + pc.connectionState);

async function negotiate(path) {
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((done) => {
    if (pc.iceGatheringState === 'complete') return done();
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') done(); };
    setTimeout(done, 10000);
  });
  await pc.setRemoteDescription({type: 'answer', sdp: await post(path, pc.localDescription.sdp)});
}

async function echoes(ch, message) {
  const back = next(ch);
  ch.send(message);
  const got = await back;
  if (typeof message === 'string') return got === message;
  const a = new Uint8Array(got), b = new Uint8Array(message);
  return a.length === b.length && a.every((x, i) => x === b[i]);
}

async function watchVideo() {
  for (;;) {
    const stats = await pc.getStats();
    let line = '', cipher = '';
    stats.forEach((r) => {
      if (r.type === 'inbound-rtp' && r.kind === 'video' && r.framesDecoded > 0) {
        line = `video ${r.frameWidth}x${r.frameHeight} decoded ${r.framesDecoded} nacks ${r.nackCount}`;
      }
      if (r.type === 'transport' && r.srtpCipher) cipher = r.srtpCipher;
    });
    if (line && !(scenario === 'nack' && line.endsWith(' nacks 0'))) {
      report(line);
      report('srtp ' + cipher);
      return;
    }
    await new Promise((done) => setTimeout(done, 250));
  }
}

(async () => {
  try {
    const echo = pc.createDataChannel('echo');
    echo.binaryType = 'arraybuffer';
    const bulk = pc.createDataChannel('bulk');
    bulk.binaryType = 'arraybuffer';
    let bulkBytes = 0;
    bulk.onmessage = (e) => { bulkBytes += e.data.byteLength; if (bulkBytes === @BACKLOG@) report('bulk done'); };
    const state = pc.createDataChannel('state');
    if (scenario !== 'renegotiate') {
      const video = pc.addTransceiver('video', {direction: 'recvonly'});
      if (scenario === 'vp8') {
        // Only a codec the hub cannot send, on the m-line whose transport
        // the whole group runs on.
        video.setCodecPreferences(RTCRtpReceiver.getCapabilities('video').codecs.filter((c) => c.mimeType === 'video/VP8'));
      }
      pc.ontrack = (e) => { document.getElementById('v').srcObject = new MediaStream([e.track]); };
    }
    await negotiate('/offer');
    await Promise.all([opened(echo), opened(bulk), opened(state)]);
    report('channels open');
    if (scenario === 'media' || scenario === 'nack') watchVideo();
    if (scenario === 'vp8') report('echo ' + await echoes(echo, 'hello'));
    if (scenario === 'media') {
      const big = new Uint8Array(65536).map((_, i) => (i * 7) & 255);
      const ok = await echoes(echo, 'hello') && await echoes(echo, big.buffer) && await echoes(echo, 'x'.repeat(65536));
      report('echo ' + ok);
      const ping = next(state);
      state.send('go');
      await ping;
      report('state message after bulk ' + bulkBytes);
    }
    if (scenario === 'renegotiate') {
      const mic = await navigator.mediaDevices.getUserMedia({audio: true});
      pc.addTrack(mic.getAudioTracks()[0], mic);
      await negotiate('/offer');
      report('audio ' + pc.getTransceivers().map((t) => t.mid + ':' + t.currentDirection).join(','));
      await new Promise((done) => { state.onmessage = (e) => { if (e.data === 'heard') done(); }; });
      pc.restartIce();
      await negotiate('/offer');
      const ok = await echoes(echo, 'after restart');
      report('restarted ' + ok + ' ' + echo.readyState + ' ' + bulk.readyState + ' ' + state.readyState);
    }
  } catch (e) {
    report('error ' + e);
  }
})();
</script></body></html>)";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// The hub's end of one browser test: answers the page's offers with a peer
// connection of ours and serves its channels.
class BrowserPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    hosts_ = std::make_unique<testing::TwoHosts>();
  }

  void TearDown() override {
    feeder_.reset();
    browser_.reset();
    if (auto pc = Pc()) pc->Close();
    page_.reset();
  }

  void Start(const std::string& scenario) {
    if (scenario != "renegotiate") {
      auto units = testing::MakeH264(dir_.path(), kWidth, kHeight, 60);
      ASSERT_FALSE(units.empty()) << "ffmpeg made no video";
      video_ = std::make_shared<LocalTrack>(H264Codec(), "video", "tavrel");
      feeder_ = std::make_unique<testing::Feeder>(video_, std::move(units), std::chrono::milliseconds(33), 3000);
    }
    std::string page = Replace(Replace(kPage, "@SCENARIO@", scenario), "@BACKLOG@", std::to_string(kBacklog));
    hosts_->viewer.Call([&] {
      page_ = std::make_unique<testkit::PageServer>(
          [this, page](const std::string&, const std::string& path, const std::string& body) -> std::string {
            if (path == "/") return page;
            if (path == "/offer") return Answer(testing::StripCandidates(body));
            if (path == "/report") reports_.Add(body);
            return "ok";
          });
    });
    browser_ = std::make_unique<testkit::Process>(hosts_->viewer, testing::ChromiumArgs(dir_.path(), page_->url()),
                                                  (dir_ / "chromium.log").string());
  }

  // The first offer opens the connection; later ones renegotiate it.
  std::string Answer(const std::string& offer) {
    try {
      auto pc = Pc();
      if (!pc) {
        pc = PeerConnection::Create(*hosts_->port);
        pc->OnDataChannel([this](std::shared_ptr<DataChannel> ch) { Serve(ch); });
        pc->OnTrack([this](std::shared_ptr<RemoteTrack> track, std::shared_ptr<Transceiver>) {
          if (track->kind() != MediaKind::kAudio) return;
          track->OnRtp([this, track](const RtpView& p) {
            auto codec = track->Codec(p.payload_type);
            if (codec && codec->name() == "opus" && OpusSamples(p.payload)) ++opus_packets_;
          });
        });
        std::lock_guard lock(mu_);
        pc_ = pc;
      }
      pc->SetRemoteDescription(offer);
      for (const auto& t : pc->Transceivers()) {
        if (t->track() || t->mid().empty()) continue;
        if (t->kind() == MediaKind::kVideo && video_) {
          auto placed = pc->AddTrack(video_);
          EXPECT_EQ(placed, t) << "the video track landed on another transceiver";
          placed->OnFeedback([this](const SenderFeedback& fb) {
            if (fb.kind != SenderFeedback::Kind::kNack) return;
            ++nacks_;
            resent_ += fb.resent;
          });
          video_transceiver_ = placed;
        } else if (t->kind() == MediaKind::kAudio) {
          // Talk: the viewer's microphone in, camera sound back out.
          t->SetCodecPreferences({OpusCodec()});
          auto placed = pc->AddTrack(std::make_shared<LocalTrack>(OpusCodec(), "audio", "talk-" + t->mid()));
          EXPECT_EQ(placed, t) << "the talk track landed on another transceiver";
        }
      }
      pc->CreateAnswer();
      pc->SetLocalDescription();
      std::lock_guard lock(mu_);
      answers_.push_back(pc->LocalDescription());
      return answers_.back();
    } catch (const std::exception& e) {
      reports_.Add(std::string("hub error ") + e.what());
      return "";
    }
  }

  void Serve(const std::shared_ptr<DataChannel>& ch) {
    if (ch->label() == "echo") {
      testing::ServeEcho(ch);
    } else if (ch->label() == "bulk") {
      std::lock_guard lock(mu_);
      bulk_ = ch;
    } else if (ch->label() == "state") {
      {
        std::lock_guard lock(mu_);
        state_ = ch;
      }
      std::weak_ptr<DataChannel> weak = ch;
      ch->OnMessage([this, weak](std::span<const uint8_t>, bool) {
        // A megabyte of frames goes first; the small reply must not wait
        // behind all of it.
        std::shared_ptr<DataChannel> bulk;
        {
          std::lock_guard lock(mu_);
          bulk = bulk_;
        }
        std::vector<uint8_t> chunk(kChunk, 0x5a);
        for (size_t sent = 0; bulk && sent < kBacklog; sent += kChunk) EXPECT_TRUE(bulk->SendBinary(chunk));
        backlog_seen_ = bulk ? bulk->BufferedAmount() : 0;
        if (auto c = weak.lock()) c->SendText("ping");
      });
    }
  }

  std::shared_ptr<PeerConnection> Pc() {
    std::lock_guard lock(mu_);
    return pc_;
  }

  std::string Expect(const std::string& prefix) {
    auto line = reports_.WaitFor(prefix);
    EXPECT_TRUE(line) << "no '" << prefix << "' from the page\n" << reports_.All();
    return line.value_or("");
  }

  testkit::TempDir dir_;
  std::unique_ptr<testing::TwoHosts> hosts_;
  std::unique_ptr<testkit::PageServer> page_;
  std::unique_ptr<testkit::Process> browser_;
  std::shared_ptr<LocalTrack> video_;
  std::unique_ptr<testing::Feeder> feeder_;
  Reports reports_;
  std::shared_ptr<Transceiver> video_transceiver_;  // set by the first answer
  std::atomic<int> opus_packets_{0};
  std::atomic<size_t> backlog_seen_{0};
  std::atomic<int> nacks_{0};
  std::atomic<size_t> resent_{0};

  std::mutex mu_;
  std::shared_ptr<PeerConnection> pc_;
  std::shared_ptr<DataChannel> bulk_;
  std::shared_ptr<DataChannel> state_;
  std::vector<std::string> answers_;
};

// The same with the hub's port offering one SRTP suite.
class BrowserSuiteTest : public BrowserPeerTest, public ::testing::WithParamInterface<SrtpProfile> {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    hosts_ = std::make_unique<testing::TwoHosts>(std::vector{GetParam()});
  }
  // How Chromium names the suite in its stats.
  static std::string Suite() { return GetParam() == SrtpProfile::kAeadAes128Gcm ? "AES_128_GCM" : "SHA1_80"; }
};

INSTANTIATE_TEST_SUITE_P(Suites, BrowserSuiteTest,
                         ::testing::Values(SrtpProfile::kAeadAes128Gcm, SrtpProfile::kAes128CmSha1_80),
                         [](const auto& info) { return info.param == SrtpProfile::kAeadAes128Gcm ? "Gcm" : "Sha1_80"; });

TEST_F(BrowserPeerTest, DecodesVideoAndEchoesDataChannels) {
  Start("media");
  std::string video = Expect("video ");
  EXPECT_TRUE(video.starts_with("video 320x240 decoded ")) << video;
  EXPECT_EQ(Expect("srtp "), "srtp SRTP_AEAD_AES_128_GCM") << "the answer should take the cheaper suite the browser offers";
  EXPECT_EQ(Expect("echo "), "echo true");
  std::string after = Expect("state message after bulk ");
  ASSERT_FALSE(after.empty());
  size_t bulk_bytes = std::stoul(after.substr(std::string("state message after bulk ").size()));
  EXPECT_LT(bulk_bytes, kBacklog) << "the small message waited behind the whole backlog";
  EXPECT_GT(backlog_seen_.load(), 0u) << "the backlog should have been buffered";
  Expect("bulk done");

  auto pc = Pc();
  ASSERT_TRUE(pc);
  EXPECT_EQ(pc->state(), TransportState::kConnected);
  EXPECT_NE(pc->SelectedPath().find("/prflx/"), std::string::npos) << pc->SelectedPath();
  auto figures = pc->SctpFigures();
  ASSERT_TRUE(figures);
  EXPECT_GT(figures->bytes_sent, kBacklog);
  auto stats = video_transceiver_->sender_stats();
  ASSERT_TRUE(stats);
  EXPECT_GT(stats->packets, 0u);
  EXPECT_FALSE(video_transceiver_->mid().empty());
}

TEST_F(BrowserPeerTest, RenegotiatesAudioAndRestartsIceKeepingChannels) {
  Start("renegotiate");
  Expect("channels open");
  std::string audio = Expect("audio ");
  EXPECT_NE(audio.find(":sendrecv"), std::string::npos) << audio;
  EXPECT_TRUE(testkit::WaitUntil([&] { return opus_packets_.load() > 0; })) << "no Opus from the microphone";
  {
    std::lock_guard lock(mu_);
    ASSERT_TRUE(state_);
    state_->SendText("heard");
  }
  EXPECT_EQ(Expect("restarted "), "restarted true open open open");
  std::lock_guard lock(mu_);
  ASSERT_EQ(answers_.size(), 3u);
  auto ufrag = [](const std::string& sdp) { return sdp.substr(sdp.find("a=ice-ufrag:"), 20); };
  EXPECT_EQ(ufrag(answers_[0]), ufrag(answers_[1])) << "renegotiation must keep ICE";
  EXPECT_NE(ufrag(answers_[1]), ufrag(answers_[2])) << "restart must change ICE credentials";
}

// A max-bundle offer whose tagged video m-line has no codec the hub sends:
// refusing it would move the group onto the data channel's m-line, which
// Chromium cannot set up from the answer, and no channel would open. The tag
// stays in the group, inactive.
TEST_F(BrowserPeerTest, OpensDataChannelsWhenTheTaggedVideoHasNoCommonCodec) {
  Start("vp8");
  EXPECT_EQ(Expect("channels open"), "channels open");
  EXPECT_EQ(Expect("echo "), "echo true");
  ASSERT_TRUE(video_transceiver_);
  EXPECT_EQ(video_transceiver_->current_direction(), Direction::kInactive);
  EXPECT_FALSE(video_->sending()) << "the hub sends no VP8";
  std::lock_guard lock(mu_);
  ASSERT_EQ(answers_.size(), 1u);
  SdpSession answer = SdpSession::Parse(answers_[0]);
  ASSERT_EQ(answer.media.size(), 2u);
  EXPECT_TRUE(answer.media[0].attributes.Has("inactive"));
  EXPECT_EQ(answer.attributes.Get("group"), "BUNDLE " + answer.media[0].Mid() + " " + answer.media[1].Mid());
}

TEST_P(BrowserSuiteTest, DecodesVideoUnderEitherSuite) {
  Start("media");
  std::string video = Expect("video ");
  EXPECT_TRUE(video.starts_with("video 320x240 decoded ")) << video;
  std::string suite = Expect("srtp ");
  EXPECT_NE(suite.find(Suite()), std::string::npos) << suite;
}

TEST_P(BrowserSuiteTest, AnswersNacksFromHistory) {
  Start("nack");
  Expect("channels open");
  // Lose every 15th large packet the hub sends: video, not the small
  // packets of ICE and RTCP.
  std::ofstream rules(dir_ / "rules.nft");
  rules << "table inet tavrel_nack {\n chain out {\n  type filter hook output priority 0;\n"
        << "  udp sport " << hosts_->port->port() << " meta length > 1000 numgen inc mod 15 == 0 drop\n }\n}\n";
  rules.close();
  hosts_->hub.Exec("nft -f " + (dir_ / "rules.nft").string());
  std::string video = Expect("video ");
  EXPECT_TRUE(video.starts_with("video 320x240 ")) << video;
  std::string suite = Expect("srtp ");
  EXPECT_NE(suite.find(Suite()), std::string::npos) << suite;
  EXPECT_TRUE(testkit::WaitUntil([&] { return nacks_.load() > 0 && resent_.load() > 0; }))
      << "nacks " << nacks_.load() << " resent " << resent_.load();
  auto stats = video_transceiver_->sender_stats();
  ASSERT_TRUE(stats);
  EXPECT_GT(stats->retransmitted, 0u);
}

}  // namespace
}  // namespace tavrel::webrtc

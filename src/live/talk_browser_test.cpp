// Headless Chromium as a talking viewer: its session opens with a data
// channel only, then it adds its fake microphone and renegotiates; the hub's
// talk answer carries the one codec on a sendrecv m-line with the track
// "audio" of stream "talk-<mid>". In Opus, the microphone's packets reach
// the sink and libopus decodes them, and a repeated talk keeps the track;
// in A-law, the camera's own sound comes back to Chromium.
#include <opus/opus.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "live/browser_testing.h"
#include "live/camera_sound.h"
#include "live/rtc_engine.h"
#include "live/rtc_testing.h"
#include "live/talk_sdp.h"
#include "testkit/netns.h"
#include "testkit/tempdir.h"
#include "webrtc/local_track.h"
#include "webrtc/sdp_session.h"

namespace tavrel::live {
namespace {

constexpr char kPage[] = R"(<!doctype html><html><body><script>
const report = (what) => fetch('/report', {method: 'POST', body: what}).then((r) => r.ok, () => false);
const pc = new RTCPeerConnection({iceServers: []});
pc.onconnectionstatechange = () => report('state ' + pc.connectionState);
@NEGOTIATE@
async function connected() {
  while (pc.connectionState !== 'connected') await new Promise((done) => setTimeout(done, 100));
}
async function heard() {
  for (;;) {
    let packets = 0;
    (await pc.getStats()).forEach((r) => { if (r.type === 'inbound-rtp' && r.kind === 'audio') packets += r.packetsReceived || 0; });
    if (packets > 0) return report('audio packets');
    await new Promise((done) => setTimeout(done, 200));
  }
}
(async () => {
  try {
    pc.createDataChannel('keep');
    await negotiate(pc);
    await connected();
    const mic = await navigator.mediaDevices.getUserMedia({audio: true});
    pc.addTrack(mic.getAudioTracks()[0], mic);
    await negotiate(pc);
    await report('talking');
    await negotiate(pc);
    await report('talked again');
    heard();
  } catch (e) {
    report('error ' + e);
  }
})();
</script></body></html>)";

// Decodes every packet of the viewer's Opus and counts the samples.
class OpusSink {
 public:
  OpusSink() {
    int err = 0;
    decoder_ = opus_decoder_create(48000, 2, &err);
  }
  ~OpusSink() { opus_decoder_destroy(decoder_); }
  void Take(const webrtc::RtpView& p) {
    std::lock_guard lock(mu_);
    int n = opus_decode(decoder_, p.payload.data(), static_cast<opus_int32>(p.payload.size()), pcm_, kMaxSamples, 0);
    if (n > 0) samples_ += n;
  }
  int64_t samples() {
    std::lock_guard lock(mu_);
    return samples_;
  }

 private:
  static constexpr int kMaxSamples = 5760;  // 120 ms at 48 kHz
  std::mutex mu_;
  OpusDecoder* decoder_ = nullptr;
  opus_int16 pcm_[kMaxSamples * 2];
  int64_t samples_ = 0;
};

class TalkBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    hosts_ = std::make_unique<webrtc::testing::TwoHosts>();
    engine_ = testing::HubEngine(*hosts_);
    player_ = testing::PlayAtTenFps({&camera_});
  }
  void TearDown() override {
    if (viewer_) viewer_->Quit();
    if (sound_) sound_->Detach();
    if (session_) session_->Close();
    viewer_.reset();
    player_ = {};
    if (engine_) engine_->Close();
  }

  void Start(const std::string& codec) {
    codec_ = codec;
    viewer_ = std::make_unique<testing::BrowserViewer>(*hosts_, dir_.path(), kPage,
                                                       [this](const std::string& offer) { return Answer(offer); });
  }

  // The first offer opens the session; later ones are talk offers.
  std::string Answer(const std::string& offer) {
    if (!session_) {
      session_ = engine_->OpenSession(offer, {});
      return session_->answer();
    }
    std::string mid;
    for (const auto& m : webrtc::SdpSession::Parse(offer).media)
      if (m.kind == "audio") mid = m.Mid();
    session_->SetAudioSink(mid, [this](const webrtc::RtpView& p) { opus_.Take(p); });
    auto talk = session_->Talk(offer, mid, codec_);
    std::lock_guard lock(mu_);
    mid_ = mid;
    talks_.push_back(talk);
    if (codec_ == "pcma" && !sound_) {
      sound_ = std::make_shared<CameraSound>(talk.line);
      sound_->Attach(camera_.stream);
    }
    return talk.sdp;
  }
  std::vector<RtcSession::TalkAnswer> Talks() {
    std::lock_guard lock(mu_);
    return talks_;
  }

  // The talk answer's m-line: the codec alone, both ways, our track.
  void ExpectTalkSection(const RtcSession::TalkAnswer& talk, const std::string& rtpmap) {
    std::string section(SdpSection(talk.sdp, mid_).value_or(""));
    EXPECT_NE(section.find(rtpmap), std::string::npos) << section;
    size_t rtpmaps = 0;
    for (size_t at = 0; (at = section.find("a=rtpmap:", at)) != std::string::npos; ++at) ++rtpmaps;
    EXPECT_EQ(rtpmaps, 1u) << section;
    EXPECT_NE(section.find("a=sendrecv\r\n"), std::string::npos) << section;
    EXPECT_NE(section.find("a=msid:talk-" + mid_ + " audio\r\n"), std::string::npos) << section;
  }

  testkit::TempDir dir_;
  std::unique_ptr<webrtc::testing::TwoHosts> hosts_;
  std::unique_ptr<RtcEngine> engine_;
  testing::FakeCamera camera_{"160x120"};
  std::jthread player_;
  std::unique_ptr<testing::BrowserViewer> viewer_;
  std::shared_ptr<RtcSession> session_;
  std::string codec_;
  OpusSink opus_;
  std::mutex mu_;  // guards mid_, talks_ and sound_
  std::string mid_;
  std::vector<RtcSession::TalkAnswer> talks_;
  std::shared_ptr<CameraSound> sound_;
};

TEST_F(TalkBrowserTest, ViewersOpusReachesTheSinkAndDecodes) {
  Start("opus");
  viewer_->Expect("talked again");
  auto talks = Talks();
  ASSERT_EQ(talks.size(), 2u) << viewer_->reports.All();
  ASSERT_TRUE(talks[0].line.track);
  EXPECT_EQ(talks[0].line.track->id(), "audio");
  EXPECT_EQ(talks[1].line.track, talks[0].line.track) << "a repeated talk keeps the track";
  ExpectTalkSection(talks[0], "opus/48000/2");
  EXPECT_TRUE(testing::WaitUntil([&] { return opus_.samples() >= 48000; }, std::chrono::seconds(30)))
      << "a second of the microphone decoded; got " << opus_.samples() << " samples\n" << viewer_->reports.All();
  EXPECT_GE(session_->AudioReceived(mid_), 50u) << "20 ms a packet";
}

TEST_F(TalkBrowserTest, CameraALawReachesTheViewer) {
  Start("pcma");
  EXPECT_EQ(viewer_->Expect("audio "), "audio packets");
  auto talks = Talks();
  ASSERT_FALSE(talks.empty());
  ExpectTalkSection(talks[0], "PCMA/8000");
  EXPECT_GT(sound_->Packets(), 0u);
  EXPECT_TRUE(testing::WaitUntil([&] { return session_->AudioReceived(mid_) > 0; }))
      << "the microphone's A-law arrives as well";
}

}  // namespace
}  // namespace tavrel::live

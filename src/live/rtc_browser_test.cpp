// Headless Chromium as the viewer of a live session: it offers sixteen
// receive-only video m-lines and one audio m-line in one bundle, the engine answers, and every
// slot's camera (ffmpeg-made H.264 played by a scripted camera stream)
// decodes in the browser at its own size, with the A-law sound of the
// first slot's camera on an audio m-line; repointing a slot changes the
// picture the browser shows, and of two quick repoints the last wins; an
// ICE restart keeps the slots and their video; a vanished viewer's
// session ends by the transport's consent timers.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "live/browser_testing.h"
#include "live/rtc_engine.h"
#include "live/rtc_testing.h"
#include "testkit/netns.h"
#include "testkit/tempdir.h"
#include "webrtc/transport_testing.h"

namespace tavrel::live {
namespace {

constexpr int kSlots = 16;

constexpr char kPage[] = R"(<!doctype html><html><body><script>
// A report that does not reach the test (the one-connection page server
// is busy, the machine is loaded) is sent again at the next look.
const report = (what) => fetch('/report', {method: 'POST', body: what}).then((r) => r.ok, () => false);
const pc = new RTCPeerConnection({iceServers: [], bundlePolicy: 'max-bundle'});
pc.onconnectionstatechange = () => report('state ' + pc.connectionState);
const shown = {};
async function watch() {
  for (;;) {
    const stats = await pc.getStats();
    let decoding = 0;
    stats.forEach((r) => {
      // The size shows up in the stats a little after the first decoded frame.
      if (r.type !== 'inbound-rtp' || r.kind !== 'video' || !(r.framesDecoded > 0) || !(r.frameWidth > 0)) return;
      decoding++;
      const size = r.frameWidth + 'x' + r.frameHeight;
      if (shown[r.mid] !== size) {
        shown[r.mid] = size;
        report('mid ' + r.mid + ' ' + size).then((ok) => { if (!ok && shown[r.mid] === size) delete shown[r.mid]; });
      }
    });
    if (decoding === @SLOTS@ && !shown.all) {
      shown.all = true;
      report('decoding ' + decoding).then((ok) => { if (!ok) shown.all = false; });
    }
    stats.forEach((r) => {
      if (r.type === 'inbound-rtp' && r.kind === 'audio' && r.packetsReceived > 0 && !shown.audio) {
        shown.audio = true;
        report('audio mid ' + r.mid + ' packets').then((ok) => { if (!ok) shown.audio = false; });
      }
    });
    await new Promise((done) => setTimeout(done, 200));
  }
}
@NEGOTIATE@
(async () => {
  try {
    for (let i = 0; i < @SLOTS@; i++) pc.addTransceiver('video', {direction: 'recvonly'});
    pc.addTransceiver('audio', {direction: 'recvonly'});
    await negotiate(pc);
    watch();
    restartWhenAsked();
  } catch (e) {
    report('error ' + e);
  }
})();
</script></body></html>)";

class RtcBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    hosts_ = std::make_unique<webrtc::testing::TwoHosts>();
    engine_ = testing::HubEngine(*hosts_);
    // Both cameras play for the whole test.
    player_ = testing::PlayAtTenFps({&small_, &large_});
  }

  void TearDown() override {
    if (viewer_) viewer_->Quit();
    if (session_) session_->Close();
    viewer_.reset();
    player_ = {};
    if (engine_) engine_->Close();
  }

  void Start() {
    std::string page = kPage;
    for (size_t at; (at = page.find("@SLOTS@")) != std::string::npos;) page.replace(at, 7, std::to_string(kSlots));
    viewer_ = std::make_unique<testing::BrowserViewer>(
        *hosts_, dir_.path(), page, [this](const std::string& offer) { return Answer(offer); },
        [this](const std::string& path) -> std::optional<std::string> {
          if (path == "/restart") return restart_ ? "yes" : "no";
          return std::nullopt;
        });
  }

  std::string Answer(const std::string& offer) {
    if (session_) return session_->Restart(offer);
    SessionOptions o;
    o.viewer = "owner";
    o.via = "local";
    for (int i = 0; i < kSlots; ++i) o.tracks.push_back({std::to_string(i), "cam1", "", ""});
    o.tracks[0].audio_mid = std::to_string(kSlots);  // the camera's sound with the first picture
    o.source = [this](const std::string& did, const std::string&) {
      return did == "cam2" ? large_.stream : small_.stream;
    };
    session_ = engine_->OpenSession(offer, std::move(o));
    return session_->answer();
  }

  std::string Expect(const std::string& prefix) { return viewer_->Expect(prefix); }

  testkit::TempDir dir_;
  std::unique_ptr<webrtc::testing::TwoHosts> hosts_;
  std::unique_ptr<RtcEngine> engine_;
  testing::FakeCamera small_{"160x120"};
  testing::FakeCamera large_{"320x240"};
  std::jthread player_;
  std::unique_ptr<testing::BrowserViewer> viewer_;
  std::shared_ptr<RtcSession> session_;
  std::atomic<bool> restart_{false};
};

TEST_F(RtcBrowserTest, SixteenSlotsDecodeAndRepointingChangesThePicture) {
  Start();
  EXPECT_EQ(Expect("decoding "), "decoding 16");
  EXPECT_EQ(Expect("audio "), "audio mid 16 packets");
  for (int i = 0; i < kSlots; ++i) EXPECT_EQ(Expect("mid " + std::to_string(i) + " "), "mid " + std::to_string(i) + " 160x120");
  ASSERT_TRUE(session_);
  for (const auto& s : session_->Slots()) {
    EXPECT_EQ(s.state, "live") << s.slot;
    EXPECT_EQ(s.width, 160) << s.slot;
  }

  ASSERT_TRUE(session_->Point("0", "cam2", "hd"));
  Expect("mid 0 320x240");
  // Two quick repoints: the last one shows.
  ASSERT_TRUE(session_->Point("1", "cam1", "sd"));
  ASSERT_TRUE(session_->Point("1", "cam2", "hd"));
  Expect("mid 1 320x240");
  EXPECT_TRUE(testing::WaitUntil([&] { return session_->Slots().at(1).width == 320; }));

  // An ICE restart keeps the slots and their video.
  restart_ = true;
  EXPECT_EQ(Expect("restarted "), "restarted connected video");
  EXPECT_EQ(session_->Restarts(), 1);
  EXPECT_EQ(session_->Slots().size(), size_t(kSlots));

  viewer_->Quit();
  EXPECT_TRUE(testing::WaitUntil([&] { return session_->Done().Fired(); }, std::chrono::seconds(45)))
      << "a vanished viewer ends its session";
  // Consent is lost 30 s after the last answer, before the 30 s grace that
  // starts at "disconnected" (10 s without answers) runs out.
  EXPECT_EQ(session_->CloseReason(), "ice_failed");
}

}  // namespace
}  // namespace tavrel::live

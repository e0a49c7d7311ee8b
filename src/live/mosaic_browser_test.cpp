// Headless Chromium as a mosaic viewer: its hello asks for "mosaic2", a
// renegotiation adds a receive-only video m-line that the hub answers with
// the mosaic track, and a "mosaic" request asks for a 2x2 grid of four
// cameras of one colour each. The page decodes the track at the size and
// rate the mosaic's message gives, with each quadrant its camera's colour;
// with the hub's link held to 600 kbit/s the rate falls below the budget
// and pictures keep coming.
#include <array>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "live/browser_testing.h"
#include "live/frames_testing.h"
#include "live/mosaic.h"
#include "live/mosaic_encoder_probe.h"
#include "live/rtc_engine.h"
#include "live/rtc_testing.h"
#include "testkit/netns.h"
#include "testkit/tempdir.h"
#include "vision/decode/find_ffmpeg.h"
#include "webrtc/transport_testing.h"

namespace tavrel::live {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kPage[] = R"(<!doctype html><html><body><video id=v autoplay muted playsinline></video><script>
const report = (what) => fetch('/report', {method: 'POST', body: what}).then((r) => r.ok, () => false);
const pc = new RTCPeerConnection({iceServers: []});
const state = pc.createDataChannel('state');
let mosaic = null;
@NEGOTIATE@
const send = (m) => state.send(JSON.stringify(m));
pc.ontrack = (e) => { document.getElementById('v').srcObject = new MediaStream([e.track]); };
state.onopen = () => send({type: 'hello', id: 'h', features: ['mosaic2']});
state.onmessage = async (e) => {
  for (const m of JSON.parse(e.data).messages || []) {
    if (m.type === 'result' && m.id === 'h') {
      report('features ' + JSON.stringify(m.features));
      pc.addTransceiver('video', {direction: 'recvonly'});
      const offer = await pc.createOffer();
      await pc.setLocalDescription(offer);
      send({type: 'renegotiate', id: 'r', sdp: pc.localDescription.sdp});
    } else if (m.type === 'result' && m.id === 'r') {
      if (!m.ok) { report('renegotiate ' + JSON.stringify(m.error)); continue; }
      await pc.setRemoteDescription({type: 'answer', sdp: m.sdp});
      send({type: 'mosaic', id: 'm', w: 0, h: 0, cells: @CELLS@});
    } else if (m.type === 'result' && m.id === 'm') {
      report('mosaic result ' + JSON.stringify(m));
    } else if (m.type === 'mosaic') {
      mosaic = m;
    }
  }
};
// Every second: the decoded size, rate and count, the message's, and each
// cell's mean colour in the middle half of its rectangle.
(async () => {
  try {
    await negotiate(pc);
  } catch (e) {
    report('error ' + e);
  }
  const video = document.getElementById('v');
  const canvas = document.createElement('canvas');
  const ctx = canvas.getContext('2d', {willReadFrequently: true});
  for (;;) {
    await new Promise((done) => setTimeout(done, 1000));
    let decoded = 0, w = 0, h = 0, fps = 0;
    (await pc.getStats()).forEach((r) => {
      if (r.type !== 'inbound-rtp' || r.kind !== 'video') return;
      decoded = r.framesDecoded || 0; w = r.frameWidth || 0; h = r.frameHeight || 0; fps = r.framesPerSecond || 0;
    });
    if (!mosaic || !decoded || !video.videoWidth) continue;
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    ctx.drawImage(video, 0, 0);
    const sx = video.videoWidth / mosaic.w, sy = video.videoHeight / mosaic.h;
    const colours = mosaic.cells.map((c) => {
      const x = Math.round((c.x + c.w / 4) * sx), y = Math.round((c.y + c.h / 4) * sy);
      const d = ctx.getImageData(x, y, Math.max(1, Math.round(c.w / 2 * sx)), Math.max(1, Math.round(c.h / 2 * sy))).data;
      const sum = [0, 0, 0];
      for (let i = 0; i < d.length; i += 4) { sum[0] += d[i]; sum[1] += d[i + 1]; sum[2] += d[i + 2]; }
      const n = d.length / 4;
      return {did: c.did, state: c.state, rgb: sum.map((v) => Math.round(v / n))};
    });
    const all = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
    let far = 0;  // pixels far from the first cell's colour
    const first = colours.length ? colours[0].rgb : [0, 0, 0];
    for (let i = 0; i < all.length; i += 4) {
      if (Math.abs(all[i] - first[0]) + Math.abs(all[i + 1] - first[1]) + Math.abs(all[i + 2] - first[2]) > 150) far++;
    }
    report('seen ' + JSON.stringify({decoded, w, h, fps, msg: {w: mosaic.w, h: mosaic.h, fps: mosaic.fps,
      bitrate: mosaic.bitrate, state: mosaic.state}, colours, far}));
  }
})();
</script></body></html>)";

struct Colour {
  std::string hex;
  std::array<int, 3> rgb;
};
const Colour kColours[] = {{"0xE02020", {224, 32, 32}},
                           {"0x20C020", {32, 192, 32}},
                           {"0x2020E0", {32, 32, 224}},
                           {"0xE0E020", {224, 224, 32}}};

class MosaicBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    ASSERT_EQ(MosaicEncoder(decode::FindFFmpeg(""), true), "libx264");  // the probe done before the hello
    for (const auto& c : kColours) {
      clips_.push_back(testing::MakeClip(dir_.path(), "H264", 320, 180, 30, 15, 0, "color=c=" + c.hex));
      ASSERT_EQ(clips_.back().units.size(), 30u);
      cams_.push_back(std::make_unique<testing::ScriptedCamera>(std::vector<std::string>{"H264"}));
    }
    hosts_ = std::make_unique<webrtc::testing::TwoHosts>();
    engine_ = testing::HubEngine(*hosts_);
    player_ = std::jthread([this](std::stop_token stop) {
      for (uint32_t i = 0; !stop.stop_requested(); ++i) {
        for (size_t c = 0; c < cams_.size(); ++c) cams_[c]->Push(clips_[c].units[i % clips_[c].units.size()], i * 6000);
        std::this_thread::sleep_for(66ms);
      }
    });
  }
  void TearDown() override {
    viewer_.reset();
    if (session_) session_->Close();
    player_ = {};
    if (engine_) engine_->Close();
  }
  void Open(int cell_w, int cell_h, std::vector<std::string> dids = {"cam0", "cam1", "cam2", "cam3"},
            std::shared_ptr<const ViewFilter> filter = nullptr) {
    filter_ = std::move(filter);
    json cells = json::array();
    for (const auto& did : dids) cells.push_back({{"did", did}, {"w", cell_w}, {"h", cell_h}});
    std::string page = kPage;
    page.replace(page.find("@CELLS@"), 7, cells.dump());
    viewer_ = std::make_unique<testing::BrowserViewer>(*hosts_, dir_.path(), page,
                                                       [this](const std::string& offer) { return Answer(offer); });
  }
  std::string Answer(const std::string& offer) {
    SessionOptions o;
    o.filter = filter_;
    o.owner = !filter_;
    o.source = [this](const std::string& did, const std::string&) -> std::shared_ptr<Stream> {
      const int c = did.size() == 4 && did.starts_with("cam") ? did[3] - '0' : -1;
      if (c < 0 || c >= static_cast<int>(cams_.size()))
        throw StreamError(std::string(kCodeCameraNotFound), "no camera");
      return cams_[c]->stream;
    };
    session_ = engine_->OpenSession(offer, std::move(o));
    return session_->answer();
  }
  // The next "seen" report that satisfies `ok`, within `limit`.
  std::optional<json> Seen(const std::function<bool(const json&)>& ok, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    size_t from = 0;
    while (std::chrono::steady_clock::now() < end) {
      const auto lines = viewer_->reports.Lines();
      for (; from < lines.size(); ++from) {
        if (!lines[from].starts_with("seen ")) continue;
        auto j = json::parse(lines[from].substr(5));
        if (ok(j)) return j;
      }
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }
  static bool ColoursRight(const json& seen) {
    if (seen["colours"].size() != 4) return false;
    for (size_t i = 0; i < 4; ++i) {
      for (int k = 0; k < 3; ++k) {
        if (std::abs(seen["colours"][i]["rgb"][k].get<int>() - kColours[i].rgb[k]) > 40) return false;
      }
    }
    return true;
  }

  testkit::TempDir dir_;
  std::vector<testing::Clip> clips_;
  std::vector<std::unique_ptr<testing::ScriptedCamera>> cams_;
  std::unique_ptr<webrtc::testing::TwoHosts> hosts_;
  std::unique_ptr<RtcEngine> engine_;
  std::jthread player_;
  std::unique_ptr<testing::BrowserViewer> viewer_;
  std::shared_ptr<RtcSession> session_;
  std::shared_ptr<const ViewFilter> filter_;
};

// A share viewer's filter: cam0 only.
class SharesCam0 : public ViewFilter {
 public:
  bool Camera(std::string_view did) const override { return did == "cam0"; }
  std::optional<std::string> Event(std::string_view event) const override { return std::string(event); }
};

TEST_F(MosaicBrowserTest, AGridOfFourCamerasDecodesAtItsSizeWithEachQuadrantItsColour) {
  Open(320, 180);
  const std::string features = viewer_->Expect("features ");
  EXPECT_NE(features.find("\"handover\",\"mosaic\"]"), std::string::npos) << features;
  auto seen = Seen(
      [](const json& s) {
        return s["msg"]["state"] == "live" && s["w"] == s["msg"]["w"] && s["h"] == s["msg"]["h"] && ColoursRight(s);
      },
      60s);
  ASSERT_TRUE(seen) << viewer_->reports.All();
  EXPECT_EQ((*seen)["w"], 640);
  EXPECT_EQ((*seen)["h"], 360);
  EXPECT_EQ((*seen)["msg"]["fps"], 15);
  EXPECT_TRUE(Seen([](const json& s) { return s["fps"].get<double>() >= 10; }, 20s)) << viewer_->reports.All();
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ((*seen)["colours"][i]["did"], "cam" + std::to_string(i));
}

TEST_F(MosaicBrowserTest, UnderA600kbitLinkTheRateFallsBelowTheBudgetAndPicturesKeepComing) {
  Open(640, 360);  // a 1280x720 canvas: a budget of 1,382,400
  ASSERT_TRUE(Seen([](const json& s) { return s["msg"]["bitrate"].get<int64_t>() >= 1'000'000; }, 60s))
      << viewer_->reports.All();
  hosts_->hub.Exec("tc qdisc add dev th0 root tbf rate 600kbit burst 16kb latency 400ms");
  auto low = Seen([](const json& s) { return s["msg"]["bitrate"].get<int64_t>() < 600'000; }, 60s);
  ASSERT_TRUE(low) << viewer_->reports.All();
  const int64_t decoded = (*low)["decoded"];
  EXPECT_TRUE(Seen([&](const json& s) { return s["decoded"].get<int64_t>() > decoded + 30 && ColoursRight(s); }, 30s))
      << viewer_->reports.All();
  hosts_->hub.Exec("tc qdisc del dev th0 root");
}

// A share viewer asking for a shared and an unshared camera gets one cell,
// with no pixel of the other; the owner asking the same gets both.
TEST_F(MosaicBrowserTest, AShareViewersGridHoldsOnlyItsSharedCamera) {
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "share viewer" : "owner");
    Open(320, 180, {"cam0", "cam1"}, shared ? std::make_shared<SharesCam0>() : nullptr);
    auto seen = Seen(
        [](const json& s) { return s["msg"]["state"] == "live" && s["w"] == s["msg"]["w"] && s["decoded"] > 15; }, 60s);
    ASSERT_TRUE(seen) << viewer_->reports.All();
    const auto& colours = (*seen)["colours"];
    ASSERT_EQ(colours.size(), shared ? 1u : 2u);
    EXPECT_EQ(colours[0]["did"], "cam0");
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(colours[0]["rgb"][k].get<int>(), kColours[0].rgb[k], 40);
    if (shared) {
      EXPECT_EQ((*seen)["w"], 320);
      EXPECT_EQ((*seen)["far"], 0) << "a pixel not of cam0";
    } else {
      EXPECT_EQ((*seen)["w"], 640);
      EXPECT_GT((*seen)["far"].get<int>(), 320 * 180 / 2);  // cam1's half
    }
    viewer_.reset();
    session_->Close();
    session_.reset();
  }
}

}  // namespace
}  // namespace tavrel::live

// Headless Chromium as the viewer of four "auto" frames tiles while the
// hub's link is held to 1 Mbit/s by tbf: the bandwidth control lowers the
// tile of lowest priority first, never takes the selected tile below SD,
// reports the frames' queue delay in its statistics, and brings every tile
// back to what its place on the screen asks once the limit is lifted.
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "live/browser_testing.h"
#include "live/frames_slot.h"
#include "live/frames_testing.h"
#include "live/rtc_engine.h"
#include "live/rtc_testing.h"
#include "testkit/netns.h"
#include "testkit/tempdir.h"
#include "webrtc/transport_testing.h"

namespace tavrel::live {
namespace {

constexpr int kTiles = 4;

constexpr char kPage[] = R"(<!doctype html><html><body><script>
const report = (what) => fetch('/report', {method: 'POST', body: what}).then((r) => r.ok, () => false);
const pc = new RTCPeerConnection({iceServers: []});
pc.onconnectionstatechange = () => report('state ' + pc.connectionState);
let open = 0;
const bytes = {};
@NEGOTIATE@
(async () => {
  try {
    for (let i = 0; i < @TILES@; i++) {
      const label = 'frames:cam' + i + ':hd';
      const ch = pc.createDataChannel(label);
      ch.binaryType = 'arraybuffer';
      bytes[label] = 0;
      ch.onopen = () => { if (++open === @TILES@) report('open ' + open); };
      ch.onmessage = (e) => { if (typeof e.data !== 'string') bytes[label] += e.data.byteLength; };
    }
    await negotiate(pc);
  } catch (e) {
    report('error ' + e);
  }
})();
</script></body></html>)";

// Every slot state and statistics report a session publishes, in order.
class HistoryChannel : public StateChannel {
 public:
  void Keyed(std::string_view topic, std::string_view, std::string json) override {
    std::lock_guard lock(mu_);
    (topic == "stats" ? stats_ : slots_).push_back(nlohmann::json::parse(json));
  }
  bool Wants(std::string_view topic) const override { return topic == "stats"; }
  void Close() override {}
  std::vector<nlohmann::json> Slots() {
    std::lock_guard lock(mu_);
    return slots_;
  }
  std::vector<nlohmann::json> Stats() {
    std::lock_guard lock(mu_);
    return stats_;
  }

 private:
  std::mutex mu_;
  std::vector<nlohmann::json> slots_, stats_;
};

class FramesBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    hd_ = testing::MakeClip(dir_.path(), "H264", 640, 360, 50, 25, 600);
    sd_ = testing::MakeClip(dir_.path(), "H264", 320, 180, 50, 25, 150);
    ASSERT_EQ(hd_.units.size(), 50u);
    ASSERT_EQ(sd_.units.size(), 50u);
    for (int i = 0; i < kTiles; ++i) {
      cams_.push_back(std::make_unique<testing::ScriptedCamera>(std::vector<std::string>{"H264"}));
      cams_.push_back(std::make_unique<testing::ScriptedCamera>(std::vector<std::string>{"H264"}));
    }
    hosts_ = std::make_unique<webrtc::testing::TwoHosts>();
    engine_ = testing::HubEngine(*hosts_);
    // Every camera plays at 25 frames a second, HD and SD.
    player_ = std::jthread([this](std::stop_token stop) {
      for (uint32_t i = 0; !stop.stop_requested(); ++i) {
        for (int c = 0; c < kTiles; ++c) {
          cams_[2 * c]->Push(hd_.units[i % hd_.units.size()], i * 3600);
          cams_[2 * c + 1]->Push(sd_.units[i % sd_.units.size()], i * 3600);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
    });
    std::string page = kPage;
    for (size_t at; (at = page.find("@TILES@")) != std::string::npos;) page.replace(at, 7, std::to_string(kTiles));
    viewer_ = std::make_unique<testing::BrowserViewer>(*hosts_, dir_.path(), page,
                                                       [this](const std::string& offer) { return Answer(offer); });
  }
  void TearDown() override {
    if (viewer_) viewer_->Quit();
    if (session_) session_->Close();
    viewer_.reset();
    player_ = {};
    if (engine_) engine_->Close();
  }

  std::string Answer(const std::string& offer) {
    SessionOptions o;
    o.source = [this](const std::string& did, const std::string& quality) -> std::shared_ptr<Stream> {
      int c = did.size() == 4 && did.starts_with("cam") ? did[3] - '0' : -1;
      if (c < 0 || c >= kTiles) throw StreamError(std::string(kCodeCameraNotFound), "no such camera");
      return cams_[2 * c + (quality == "sd" ? 1 : 0)]->stream;
    };
    session_ = engine_->OpenSession(offer, std::move(o));
    session_->AddStateChannel(history_);
    return session_->answer();
  }
  // The browser may report its channels open before the hub has made their
  // slots: a tile without a slot yet has an empty state.
  SlotState Tile(int i) {
    auto slot = session_->SlotFor("frames:cam" + std::to_string(i) + ":hd");
    return slot ? slot->Snapshot() : SlotState{};
  }
  // Every tile shows what its place asks: the selected one HD, the others
  // SD, none held down by the link.
  bool AtViewTiers() {
    for (int i = 0; i < kTiles; ++i) {
      auto s = Tile(i);
      if (s.state != "live" || !s.pending.empty() || s.reason == "bandwidth" || s.mode == "keyframe") return false;
      if (s.quality != (i == 0 ? "hd" : "sd")) return false;
    }
    return true;
  }

  testkit::TempDir dir_;
  testing::Clip hd_, sd_;
  std::vector<std::unique_ptr<testing::ScriptedCamera>> cams_;
  std::unique_ptr<webrtc::testing::TwoHosts> hosts_;
  std::unique_ptr<RtcEngine> engine_;
  std::jthread player_;
  std::unique_ptr<testing::BrowserViewer> viewer_;
  std::shared_ptr<RtcSession> session_;
  std::shared_ptr<HistoryChannel> history_ = std::make_shared<HistoryChannel>();
};

TEST_F(FramesBrowserTest, AutoTilesStepDownLowestPriorityFirstUnderARateLimitAndComeBack) {
  ASSERT_EQ(viewer_->Expect("open "), "open " + std::to_string(kTiles));
  ASSERT_TRUE(testing::WaitUntil([&] {
    for (int i = 0; i < kTiles; ++i)
      if (Tile(i).state != "live") return false;
    return true;
  }, std::chrono::seconds(20)));
  // Tile 0 is selected; the others get smaller down the list.
  const int heights[kTiles] = {360, 300, 200, 100};
  for (int i = 0; i < kTiles; ++i) {
    auto slot = std::dynamic_pointer_cast<FramesSlot>(session_->SlotFor("frames:cam" + std::to_string(i) + ":hd"));
    ASSERT_TRUE(slot);
    slot->Retarget("cam" + std::to_string(i), "auto",
                   SlotView{.w = heights[i] * 16 / 9, .h = heights[i], .visible = true, .selected = i == 0});
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return AtViewTiers(); }, std::chrono::seconds(30)));
  size_t before = history_->Slots().size();

  hosts_->hub.Exec("tc qdisc add dev th0 root tbf rate 1mbit burst 16kb latency 400ms");
  ASSERT_TRUE(testing::WaitUntil([&] {
    for (int i = 0; i < kTiles; ++i)
      if (Tile(i).reason == "bandwidth") return true;
    return false;
  }, std::chrono::seconds(30))) << "nothing stepped down under the limit";
  std::this_thread::sleep_for(std::chrono::seconds(10));
  hosts_->hub.Exec("tc qdisc del dev th0 root");
  size_t limited_until = history_->Slots().size();

  // Lowest priority first.
  std::string first_down;
  auto history = history_->Slots();
  for (size_t i = before; i < limited_until && first_down.empty(); ++i) {
    const auto& s = history[i];
    if (s.value("reason", "") == "bandwidth") first_down = s["slot"];
  }
  EXPECT_EQ(first_down, "frames:cam3:hd");
  // The selected tile never below SD.
  for (const auto& s : history) {
    if (s["slot"] != "frames:cam0:hd") continue;
    EXPECT_NE(s.value("mode", ""), "keyframe");
    EXPECT_NE(s["state"], "paused");
  }
  int64_t most_queued = 0;
  for (const auto& r : history_->Stats()) most_queued = std::max<int64_t>(most_queued, r["queue_ms"].get<int64_t>());
  EXPECT_GT(most_queued, 150) << "the statistics show the frames waiting";

  // The limit lifted, every tile comes back.
  EXPECT_TRUE(testing::WaitUntil([&] { return AtViewTiers(); }, std::chrono::seconds(120)))
      << Tile(0).quality << " " << Tile(1).mode << Tile(1).reason << " " << Tile(2).mode << Tile(2).reason << " "
      << Tile(3).mode << Tile(3).state << Tile(3).reason;
}

}  // namespace
}  // namespace tavrel::live

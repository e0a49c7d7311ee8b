// Headless Chromium as a mosaic viewer: its hello asks for "mosaic2", a
// renegotiation adds a receive-only video m-line that the hub answers with
// the mosaic track, and a "mosaic" request asks for a 2x2 grid of four
// cameras of one colour each. The page decodes the track at the size and
// rate the mosaic's message gives, with each quadrant its camera's colour;
// with the hub's link held to 600 kbit/s the rate falls below the budget
// and pictures keep coming.
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "live/browser_testing.h"
#include "live/frames_testing.h"
#include "live/mosaic.h"
#include "live/mosaic_browser_testing.h"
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

class MosaicBrowserTest : public ::testing::Test {
 protected:
  // The clips' bit rate: 0 for flat colours; more adds moving noise.
  explicit MosaicBrowserTest(int kbps = 0) : kbps_(kbps) {}
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    ASSERT_EQ(MosaicEncoder(decode::FindFFmpeg(""), true), "libx264");  // the probe done before the hello
    for (const auto& c : testing::kMosaicColours) {
      clips_.push_back(testing::MakeClip(dir_.path(), "H264", 320, 180, 30, 15, kbps_, "color=c=0x" + c.hex));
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
    viewer_ = std::make_unique<testing::BrowserViewer>(*hosts_, dir_.path(), testing::MosaicPage(dids, cell_w, cell_h),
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
  std::optional<json> Seen(const std::function<bool(const json&)>& ok, std::chrono::seconds limit) {
    return testing::NextSeen(viewer_->reports, ok, limit);
  }

  const int kbps_;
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
  auto seen = Seen([](const json& s) { return testing::Settled(s) && s["colours"].size() == 4; }, 60s);
  ASSERT_TRUE(seen) << viewer_->reports.All();
  testing::ExpectGridOfFour(*seen, {"cam0", "cam1", "cam2", "cam3"});
  EXPECT_TRUE(Seen([](const json& s) { return s["fps"].get<double>() >= 10; }, 20s)) << viewer_->reports.All();
}

// Cameras whose pictures need more bits than a 600 kbit/s link carries.
class NoisyMosaicBrowserTest : public MosaicBrowserTest {
 protected:
  NoisyMosaicBrowserTest() : MosaicBrowserTest(2000) {}
};

TEST_F(NoisyMosaicBrowserTest, UnderA600kbitLinkTheRateFallsBelowTheBudgetAndPicturesKeepComing) {
  Open(640, 360);
  testing::ExpectRateFallsUnderThrottle(viewer_->reports, 0, [this] {
    hosts_->hub.Exec("tc qdisc add dev th0 root tbf rate 600kbit burst 16kb latency 400ms");
  });
  hosts_->hub.Exec("tc qdisc del dev th0 root");
}

// A share viewer asking for a shared and an unshared camera gets one cell,
// with no pixel of the other; the owner asking the same gets both.
TEST_F(MosaicBrowserTest, AShareViewersGridHoldsOnlyItsSharedCamera) {
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "share viewer" : "owner");
    Open(320, 180, {"cam0", "cam1"}, shared ? std::make_shared<SharesCam0>() : nullptr);
    auto seen = Seen([&](const json& s) { return testing::SettledOrMiscounted(s, shared ? 1 : 2); }, 60s);
    ASSERT_TRUE(seen) << viewer_->reports.All();
    testing::ExpectSharedCellOnly(*seen, shared, "cam0");
    viewer_.reset();
    session_->Close();
    session_.reset();
  }
}

}  // namespace
}  // namespace tavrel::live

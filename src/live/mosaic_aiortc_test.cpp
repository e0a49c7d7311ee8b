// python3-aiortc, a WebRTC stack written apart from ours, as a mosaic
// viewer: it is offered the mosaic, another endpoint's offer is refused,
// its renegotiation gets the track (its abs-send-time id 15 left unused),
// and the RTCP it sends reaches the mosaic: a picture-loss indication gives
// a new keyframe, a flood of them at most one new process a second,
// estimates follow the 3 % drop rule, reception reports give the loss.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "live/aiortc_testing.h"
#include "live/frames_testing.h"
#include "live/mosaic.h"
#include "live/mosaic_encoder_probe.h"
#include "vision/decode/find_ffmpeg.h"

namespace tavrel::live {
namespace {

using namespace std::chrono_literals;

class MosaicAiortcTest : public testing::AiortcViewerTest {
 protected:
  // Waits for the peer's "step <name>" line.
  void Step(const std::string& name) {
    ASSERT_TRUE(testkit::WaitUntil([&] { return State().find("step " + name + "\n") != std::string::npos; }, 60s))
        << name << "\n"
        << State() << peer_->Log();
  }
  void Next(const std::string& name) { std::ofstream(dir_ / ("next " + name)).close(); }
  MosaicFeedback Feedback() {
    MosaicFeedback fb;
    session_->MosaicViewer()->Feedback(fb, base::SystemClock().NowMs());
    return fb;
  }
  Mosaic::Figures Figures() {
    auto m = session_->MosaicViewer()->mosaic();
    return m ? m->figures() : Mosaic::Figures{};
  }
};

TEST_F(MosaicAiortcTest, TheViewersRtcpReachesItsMosaic) {
  ASSERT_EQ(MosaicEncoder(decode::FindFFmpeg(""), true), "libx264");
  const auto clip = testing::MakeClip(dir_.path(), "H264", 320, 180, 30, 15);
  ASSERT_EQ(clip.units.size(), 30u);
  testing::ScriptedCamera cam({"H264"});
  std::jthread player([&](std::stop_token stop) {
    for (uint32_t i = 0; !stop.stop_requested(); ++i) {
      cam.Push(clip.units[i % clip.units.size()], i * 6000);
      std::this_thread::sleep_for(66ms);
    }
  });
  SessionOptions o;
  o.owner = true;
  o.source = [&](const std::string& did, const std::string&) -> std::shared_ptr<Stream> {
    if (did != "cam0") throw StreamError(std::string(kCodeCameraNotFound), "no camera");
    return cam.stream;
  };
  Open("mosaic_peer.py", {}, std::move(o));

  ASSERT_TRUE(testkit::WaitUntil([&] { return State().find("frames 10\n") != std::string::npos; }, 90s))
      << State() << peer_->Log();
  const std::string state = State();
  EXPECT_NE(state.find(R"("handover", "mosaic"])"), std::string::npos) << state;
  EXPECT_NE(state.find(R"(other {"code": "invalid_request", "message": "tavrel: bad session request: offer of )"
                       R"(another DTLS endpoint"})"),
            std::string::npos)
      << state;
  EXPECT_NE(state.find("renegotiated true\nmosaic true\n"), std::string::npos) << state;
  EXPECT_EQ(session_->MosaicViewer()->abs_id(), 0);

  // A picture-loss indication: a new process, whose first unit is a keyframe.
  Step("pli");
  const int before = Figures().current_pid;
  EXPECT_TRUE(testkit::WaitUntil([&] { return Figures().current_pid != before; }, 3s));
  // Twenty more within a second start at most one process a second.
  Next("pli");
  std::set<int> pids;
  const auto end = std::chrono::steady_clock::now() + 3500ms;
  while (std::chrono::steady_clock::now() < end) {
    auto f = Figures();
    for (int pid : {f.current_pid, f.standby_pid})
      if (pid != 0 && pid != before) pids.insert(pid);
    std::this_thread::sleep_for(10ms);
  }
  Step("pli flood");
  EXPECT_GE(pids.size(), 2u);
  EXPECT_LE(pids.size(), 5u);
  Next("pli flood");

  // Each estimate against the one before: 2 % lower is none, 4 % is a drop.
  Step("remb 1000000");
  EXPECT_TRUE(testkit::WaitUntil([&] { return Feedback().remb == 1'000'000; }, 3s));
  Next("remb 1000000");
  Step("remb 980000");
  EXPECT_TRUE(testkit::WaitUntil([&] { return Feedback().remb == 980'000; }, 3s));
  EXPECT_EQ(Feedback().drop_at_ms, 0);
  Next("remb 980000");
  Step("remb 940000");
  EXPECT_TRUE(testkit::WaitUntil([&] { return Feedback().drop_at_ms != 0; }, 3s));
  Next("remb 940000");
  Step("remb 2^63");
  EXPECT_TRUE(testkit::WaitUntil([&] { return Feedback().remb == INT64_MAX; }, 3s));
  Next("remb 2^63");

  // The peer's own reports (no loss) may come in between: the last wins.
  Step("loss 64");
  EXPECT_TRUE(testkit::WaitUntil([&] { return Feedback().loss == 0.25; }, 3s));
  Next("loss 64");
  Step("loss 255");
  EXPECT_TRUE(testkit::WaitUntil([&] { return Feedback().loss == 255.0 / 256; }, 3s));
  Next("loss 255");
  EXPECT_EQ(Figures().state, "live");
}

}  // namespace
}  // namespace tavrel::live

// Raised-hand gestures on a FakeClock with a scripted pose estimator: the
// pose rate, the hold and its resets, the observation, pose runs read from
// HD, and a hung pose run ended by the camera's stop.
#include <gtest/gtest.h>

#include <future>

#include "vision/pipeline/camera_fixture.h"
#include "vision/pipeline/hd_crop.h"
#include "vision/pipeline/hd_feed_testing.h"
#include "vision/pipeline/scripted_pose_testing.h"
#include "vision/pose/crop.h"

namespace tavrel::vision::pipeline {
namespace {

detect::Object Person(img::Rect box) { return detect::Object{box, 0.9f, detect::Class::kPerson, "person"}; }
const img::Rect kBox{60, 10, 90, 80};

class GestureTest : public CameraTest {
 protected:
  void Build(Config cfg = {}, CameraConfig cc = {}) {
    cfg.pose = pose;
    cfg.report_still_people = true;  // no body test: every pose run is the gesture's
    cc.gesture = [this](const GestureQuery& q) {
      std::lock_guard lock(mu);
      queries.push_back(q);
      return plan;
    };
    CameraTest::Build(std::move(cfg), std::move(cc));
  }
  // One frame with the person, after d.
  void Frame(std::chrono::milliseconds d) {
    det->Script(DetectStep{0ms, {Person(kBox)}});
    clock.Advance(d);
    Step(Picture(kW, kH, 60), true);
  }
  // The person's first two frames: it starts on the second, at t0.
  void Start() {
    Awake();
    Detect({Person(kBox)});
    Detect({Person(kBox)});
    ASSERT_EQ(Of(kind::kTrackStarted).size(), 1u);
    t0 = Of(kind::kTrackStarted)[0].time_ns;
  }
  size_t Queries() {
    std::lock_guard lock(mu);
    return queries.size();
  }

  std::shared_ptr<ScriptedPose> pose = std::make_shared<ScriptedPose>();
  GesturePlan plan{.want = true};
  std::vector<GestureQuery> queries;
  int64_t t0 = 0;
};

TEST_F(GestureTest, PoseRunsAtMostFiveTimesASecondWhileAGestureIsWanted) {
  Build();
  Start();
  EXPECT_EQ(pose->calls(), 1u) << "the start frame";
  Frame(150ms);
  EXPECT_EQ(pose->calls(), 1u) << "150 ms after the last run";
  Frame(50ms);
  EXPECT_EQ(pose->calls(), 2u) << "200 ms after it";
  Frame(200ms);
  EXPECT_EQ(pose->calls(), 3u);
  EXPECT_EQ(cam->Stats().pose_runs, 3u);
  EXPECT_EQ(Stage("pose").calls, 3u);
  EXPECT_EQ(pose->Calls()[0].w, kW) << "no HD: the SD picture";

  // Not wanted: once the pose rate allows, asked on every frame, with no
  // pose run.
  plan.want = false;
  const size_t asked = Queries();
  Frame(100ms);
  EXPECT_EQ(Queries(), asked) << "100 ms after the last run";
  for (int i = 0; i < 3; ++i) Frame(100ms);
  EXPECT_EQ(Queries(), asked + 3);
  EXPECT_EQ(pose->calls(), 3u);
  std::lock_guard lock(mu);
  const GestureQuery& q = queries.back();
  EXPECT_EQ(q.track_id, 1u);
  EXPECT_FALSE(q.identified);
  EXPECT_FLOAT_EQ(q.foot_y, Of(kind::kTrackStarted)[0].box->y1);
}

TEST_F(GestureTest, AHoldOfZeroTakesOneAndAHalfSecondsAndFiresOnce) {
  pose->Set(Body(0.9f, true));
  Config cfg;
  cfg.pose_rate = 10;
  Build(cfg);
  Start();
  for (int i = 0; i < 14; ++i) Frame(100ms);  // 1.4 s of raised hand
  EXPECT_TRUE(Of(kind::kGesture).empty());
  Frame(100ms);  // 1.5 s after the hand went up
  std::vector<Observation> g = Of(kind::kGesture);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].gesture->began_ns, t0);
  EXPECT_EQ(g[0].time_ns - t0, 1'500'000'000);
  EXPECT_EQ(g[0].track_id, 1u);
  ASSERT_TRUE(g[0].identity);
  EXPECT_EQ(g[0].identity->kind, "pending");
  ASSERT_TRUE(g[0].box);
  EXPECT_EQ(g[0].box->y1, Of(kind::kTrackStarted)[0].box->y1);
  for (int i = 0; i < 10; ++i) Frame(200ms);
  EXPECT_EQ(Of(kind::kGesture).size(), 1u) << "one gesture per hold";

  // Lowered for more than 300 ms, then up again: a second hold.
  pose->Set(Body(0.9f));
  Frame(200ms);
  Frame(200ms);
  pose->Set(Body(0.9f, true));
  for (int i = 0; i < 8; ++i) Frame(200ms);
  EXPECT_EQ(Of(kind::kGesture).size(), 1u) << "1.4 s into the second hold";
  Frame(200ms);
  EXPECT_EQ(Of(kind::kGesture).size(), 2u);
}

TEST_F(GestureTest, DegradeLevelTwoAsksNothingAndResetsTheHold) {
  pose->Set(Body(0.9f, true));
  plan.hold = 1s;
  Build();
  Start();
  Frame(200ms);
  Frame(200ms);
  Frame(200ms);  // 600 ms held
  p->ForceDegrade(2);
  const size_t asked = Queries(), runs = pose->calls();
  Frame(200ms);
  Frame(200ms);
  EXPECT_EQ(Queries(), asked);
  EXPECT_EQ(pose->calls(), runs);
  p->ForceDegrade(1);
  for (int i = 0; i < 5; ++i) Frame(200ms);  // 800 ms held again
  EXPECT_TRUE(Of(kind::kGesture).empty()) << "the hold started over";
  Frame(200ms);
  std::vector<Observation> g = Of(kind::kGesture);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].time_ns - g[0].gesture->began_ns, 1'000'000'000);
}

TEST_F(GestureTest, AFailedRunKeepsTheHoldAndWaitsForThePoseRate) {
  pose->Set(Body(0.9f, true));
  plan.hold = 600ms;
  Build();
  Start();
  Frame(200ms);
  pose->Fail(true);
  Frame(200ms);
  EXPECT_EQ(pose->calls(), 3u);
  Frame(100ms);
  EXPECT_EQ(pose->calls(), 3u) << "retried no sooner than 200 ms later";
  pose->Fail(false);
  Frame(100ms);  // 600 ms after the hand went up
  EXPECT_EQ(pose->calls(), 4u);
  ASSERT_EQ(Of(kind::kGesture).size(), 1u);
  EXPECT_EQ(Of(kind::kGesture)[0].gesture->began_ns, t0) << "the failure left the hold running";
  EXPECT_EQ(cam->Stats().pose_runs, 4u) << "failures count";
}

TEST_F(GestureTest, PoseRunsOnTheHDCropOfTheModelWindow) {
  hdtest::FakeHDs hds;
  Config cfg;
  cfg.decoders = [&](decode::Config c) -> std::shared_ptr<FrameSource> {
    if (c.pix_fmt == "nv12") return hds.factory()(std::move(c));
    return src;
  };
  CameraConfig cc;
  cc.hd_demand = [](bool) {};
  Build(std::move(cfg), std::move(cc));
  auto stop = p->Watch("cam1", [](const WatchFrame&) {});  // keeps HD wanted
  cam->PushHD("H264", hdtest::Key("H264", 320, 180), 3600, true);
  cam->hd().SetWanted(true, clock.NowNs());
  std::shared_ptr<hdtest::FakeHD> d = hds.last();
  ASSERT_TRUE(d);
  Awake();
  Detect({Person(kBox)});
  ASSERT_TRUE(d->Deliver(3600, clock.NowMs() + 100));
  Detect({Person(kBox)});
  ASSERT_EQ(pose->calls(), 1u);
  const ScriptedPose::Call c = pose->Calls()[0];
  // The SD box of the started track, its model window on HD (twice SD).
  const Box nb = *Of(kind::kTrackStarted)[0].box;
  const img::Rect sd{nb.x0 * kW, nb.y0 * kH, nb.x1 * kW, nb.y1 * kH};
  const img::Affine m = pose::Transform(sd);
  const img::Point a = m.Apply(0, 0), z = m.Apply(192, 256);
  const img::Rect win = HDCrop(kW, kH, {float(a.x), float(a.y), float(z.x), float(z.y)},
                               *img::NV12::FromBuffer(320, 180, base::Bytes(320 * 270)))
                            .hd_box;
  EXPECT_EQ(c.w, int64_t(std::ceil(win.x1)) - int64_t(win.x0));
  EXPECT_EQ(c.h, int64_t(std::ceil(win.y1)) - int64_t(win.y0));
  EXPECT_NEAR(c.box.x0, sd.x0 * 2 - std::floor(win.x0), 1e-3);
  EXPECT_NEAR(c.box.y1, sd.y1 * 2 - std::floor(win.y0), 1e-3);
  EXPECT_NEAR(c.box.W(), sd.W() * 2, 1e-3);
  stop();
}

TEST_F(GestureTest, AHungPoseRunEndsWithTheCamerasStop) {
  pose->Hang();
  Build();
  Awake();
  Detect({Person(kBox)});
  det->Script(DetectStep{0ms, {Person(kBox)}});
  clock.Advance(100ms);
  src->Feed(FrameOf(Picture(kW, kH, 60), clock.NowMs(), ts, true));
  ASSERT_TRUE(pose->WaitForCalls(1));
  auto removed = std::async(std::launch::async, [&] { p->RemoveCamera("cam1"); });
  ASSERT_EQ(removed.wait_for(kTestWait), std::future_status::ready);
  EXPECT_EQ(Of(kind::kTrackEnded).size(), 1u) << "the camera ended as usual";
}

}  // namespace
}  // namespace tavrel::vision::pipeline

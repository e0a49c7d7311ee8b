#include "vision/pipeline/camera.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vision/pipeline/camera_fixture.h"

namespace tavrel::vision::pipeline {
namespace {

using namespace std::chrono_literals;


TEST_F(CameraTest, StartsIdleWakesOnMotionWithoutDetectingThatFrameThenSleeps) {
  Build();
  Still(3);
  EXPECT_TRUE(rec->All().empty()) << "an idle start says nothing";
  EXPECT_EQ(det->calls(), 0u);

  Moving();
  EXPECT_EQ(rec->Modes(), std::vector<std::string>{"awake"});
  EXPECT_EQ(det->calls(), 0u) << "the waking frame is not detected on";
  ASSERT_FALSE(src->modes().empty());
  EXPECT_EQ(src->modes().back(), std::make_pair(decode::Mode::kPaced, 5.0));

  Still(1);
  EXPECT_EQ(det->calls(), 1u);
  EXPECT_EQ(Stage("wake").calls, 1u) << "the motion wake ends at the first detection";
  EXPECT_EQ(Stage("detect").calls, 1u);

  // 10 s after the last motion without anything busy: idle, keyframes only.
  Idle(11s);
  EXPECT_EQ(rec->Modes(), (std::vector<std::string>{"awake", "idle"}));
  EXPECT_EQ(src->modes().back(), std::make_pair(decode::Mode::kKeyframes, 0.0));
  EXPECT_EQ(cam->Stats().mode, "idle");
  EXPECT_EQ(cam->Stats().frames_analysed, 5u);
  EXPECT_GT(src->recycled(), 0) << "pictures nobody holds go back to the pool";
}

TEST_F(CameraTest, SizeGateBurstBeforeAnyKeyframeWakesOnceAndMeasuresTheWake) {
  Build();
  auto push = [&](size_t size) {
    clock.Advance(50ms);
    cam->Push("H264", std::make_shared<const base::Bytes>(size, uint8_t{0}), ts, false);
    ts += 4500;
  };
  for (int i = 0; i < 25; ++i) push(200);
  int64_t burst_ms = clock.NowMs() + 50;
  for (int i = 0; i < 3; ++i) push(5000);  // fires at the second
  for (int i = 0; i < 3; ++i) push(5000);  // a second burst while the wake may still be pending
  ASSERT_TRUE(rec->WaitForCount(1));
  EXPECT_EQ(rec->Modes(), std::vector<std::string>{"awake"});
  EXPECT_EQ(src->pushed(), 31u) << "every packet still reaches the decoder";

  clock.Advance(100ms);
  int64_t detect_start_ms = clock.NowMs();
  Step(Picture(kW, kH, 60), true);
  runtime::Stats wake = Stage("wake");
  ASSERT_EQ(wake.calls, 1u);
  EXPECT_EQ(wake.max, std::chrono::milliseconds(detect_start_ms - (burst_ms + 50)))
      << "from the packet that opened the gate to the detection";
  EXPECT_EQ(rec->Modes(), std::vector<std::string>{"awake"});
}

TEST_F(CameraTest, AlwaysAwakeCameraStartsAwakeAndNeverReportsIdle) {
  CameraConfig cc;
  cc.always_awake = true;
  Build({}, std::move(cc));
  EXPECT_EQ(rec->Modes(), std::vector<std::string>{"awake"});
  Still(2);
  Idle(12s);
  EXPECT_EQ(rec->Modes(), std::vector<std::string>{"awake"});
  for (auto& [mode, fps] : src->modes()) EXPECT_EQ(mode, decode::Mode::kPaced);
}

TEST_F(CameraTest, FailedDetectionsKeepTheModeAndRecordNoFrame) {
  Build();
  Awake();
  det->Script({10ms, {}, "model exploded"});
  Still(1);
  EXPECT_EQ(cam->Stats().mode, "awake");
  EXPECT_EQ(Stage("detect").errors, 1u);
  EXPECT_EQ(Stage("frame").calls, 4u) << "three still frames and the waking one, not the failed one";
  EXPECT_EQ(Logs().back(), "pipeline: cam1: detect: model exploded");
  EXPECT_EQ(Stage("wake").calls, 0u) << "the wake is still open";
  Still(1);
  EXPECT_EQ(Stage("wake").calls, 1u);
}

TEST_F(CameraTest, DetectionPastItsDeadlineFailsTheFrameAndIsTraced) {
  tracing = true;
  Build();
  Awake();
  det->Script({3s});
  Still(1);
  EXPECT_EQ(Stage("detect").errors, 1u);
  std::vector<Trace> errors;
  for (const Trace& t : Traces())
    if (t.kind == "detect_error") errors.push_back(t);
  ASSERT_GE(errors.size(), 1u);
  EXPECT_EQ(errors[0].info->at("timeout"), 1);
  EXPECT_EQ(errors[0].marks.back().stage, "failed");
}

TEST_F(CameraTest, DegradeLevelChangesTheRateOfAnAwakeCameraAtItsNextFrame) {
  Build();
  Awake();
  p->ForceDegrade(1);
  Still(1);
  EXPECT_EQ(src->modes().back(), std::make_pair(decode::Mode::kPaced, 3.0));
  p->ForceDegrade(0);
  Still(1);
  EXPECT_EQ(src->modes().back(), std::make_pair(decode::Mode::kPaced, 5.0));
  EXPECT_EQ(rec->Modes(), std::vector<std::string>{"awake"}) << "a new rate is not a new mode";
}

TEST_F(CameraTest, DetectionsWithNonFiniteBoxesOrScoresAreDroppedAndCounted) {
  Build();
  Awake();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  using detect::Class;
  det->Script({10ms,
               {{{1, 2, 3, 4}, nan, Class::kPerson, "person"},
                {{1, 2, inf, 4}, 0.9f, Class::kPerson, "person"},
                {{1, 2, 3, 4}, 0.9f, Class::kPerson, "person"}}});
  Still(1);
  EXPECT_EQ(cam->Stats().detections_dropped, 2u);
  EXPECT_EQ(cam->Stats().frames_detected, 1u);
}

TEST_F(CameraTest, TracesSlowFramesStreamGapsParameterSetChangesAndWakes) {
  tracing = true;
  Build();
  Awake();
  det->Script({300ms});  // slower than the 250 ms threshold
  Still(1);              // ends the wake as well
  det->Script({20ms});
  Still(1);  // fast: not written
  src->set_sps_changes(1);
  Still(1);
  cam->Push("H264", std::make_shared<const base::Bytes>(10, uint8_t{0}), ts, true);
  clock.Advance(1500ms);
  cam->Push("H264", std::make_shared<const base::Bytes>(10, uint8_t{0}), ts + 135000, true);

  std::map<std::string, int> kinds;
  for (const Trace& t : Traces()) ++kinds[t.kind];
  EXPECT_EQ(kinds["frame"], 1);
  EXPECT_EQ(kinds["wake"], 1);
  EXPECT_EQ(kinds["sps_change"], 1);
  EXPECT_EQ(kinds["stream_gap"], 1);
  for (const Trace& t : Traces()) {
    EXPECT_EQ(t.camera, "cam1");
    if (t.kind == "frame") {
      std::vector<std::string> stages;
      for (const Mark& m : t.marks) stages.push_back(m.stage);
      EXPECT_EQ(stages, (std::vector<std::string>{"arrived", "dequeued", "motion", "detected", "tracked"}));
      EXPECT_EQ(t.info->at("mode"), 1);
    }
    if (t.kind == "wake") {
      EXPECT_EQ(t.info->at("motion"), 1);
      EXPECT_EQ(t.info->at("frames_before"), 0);
      EXPECT_EQ(t.marks.front().stage, "woken");
      EXPECT_EQ(t.marks.back().stage, "detected");
    }
    if (t.kind == "stream_gap") {
      EXPECT_EQ(t.info->at("gap_ms"), 1500);
      EXPECT_EQ(t.info->at("rtp_gap_ms"), 1500);
      EXPECT_EQ(t.info->at("hd"), 0);
    }
    if (t.kind == "sps_change") {
      EXPECT_EQ(t.info->at("changes"), 1);
    }
  }
}

TEST_F(CameraTest, ADecoderClosedUnderTheCameraIsWaitedOnNotSpunOn) {
  Build();
  Awake();
  int before = src->waits();  // the camera waits for a frame
  src->Close();               // that wait and every later one fail at once
  for (int second = 1; second <= 2; ++second) {
    clock.Advance(1s);
    ASSERT_TRUE(src->WaitForWaits(before + second));
  }
  // With the clock standing still, the camera waits; a busy loop would
  // make hundreds of waits in this time.
  EXPECT_FALSE(src->WaitForWaits(before + 50, 300ms)) << src->waits() - before << " waits";
}

TEST_F(CameraTest, RemovingTheCameraEndsItsTaskAndClosesItsDecoder) {
  Build();
  Awake();
  p->RemoveCamera("cam1");
  EXPECT_TRUE(src->closed());
  EXPECT_EQ(p->GetCamera("cam1"), nullptr);
  p->RemoveCamera("cam1");  // unknown now: nothing
}

TEST_F(CameraTest, AddingTheSameIdTwiceFailsAndLeavesTheFirstRunning) {
  Build();
  try {
    p->AddCamera(CameraConfig{.id = "cam1", .codec = "H264"});
    FAIL() << "added twice";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "pipeline: camera cam1 already added");
  }
  Awake();
  EXPECT_FALSE(src->closed());
}

TEST_F(CameraTest, CameraAddedAfterCloseEndsAtOnce) {
  Build();
  p->Close();
  auto other = std::make_shared<ScriptedSource>();
  src = other;
  auto late = p->AddCamera(CameraConfig{.id = "late", .codec = "H264"});
  late->Join();
  EXPECT_TRUE(other->closed());
}

TEST_F(CameraTest, PipelineClosedBeforeItStartedStartsNothingLater) {
  Config cfg;
  cfg.detector = det;
  cfg.clock = &clock;
  cfg.decoders = [this](decode::Config) { return src; };
  p = Pipeline::New(std::move(cfg));
  cam = p->AddCamera({.id = "early", .codec = "H264"});
  p->Close();
  p->Start({});
  p->AddCamera({.id = "late", .codec = "H264"})->Join();
  p.reset();  // joins whatever started
  EXPECT_TRUE(src->closed()) << "the late camera started cancelled and closed its decoder";
}

}  // namespace
}  // namespace tavrel::vision::pipeline

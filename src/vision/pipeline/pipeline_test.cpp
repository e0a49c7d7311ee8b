#include "vision/pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vision/pipeline/degrade.h"
#include "vision/pipeline/pipeline_testing.h"
#include "vision/pipeline/token_bucket.h"

namespace tavrel::vision::pipeline {
namespace {

using namespace std::chrono_literals;

TEST(Pipeline, NewFillsTheDefaults) {
  base::FakeClock clock;
  Config cfg;
  cfg.detector = std::make_shared<ScriptedDetector>(&clock);
  cfg.max_face_runs = -1;
  cfg.max_look_runs = -1;
  cfg.guard_fps = std::numeric_limits<double>::infinity();
  auto p = Pipeline::New(cfg);
  const Config& c = p->config();
  EXPECT_EQ(c.person_score, 0.7f);
  EXPECT_EQ(c.person_body, 0.35f);
  EXPECT_EQ(c.awake_fps, 5);
  EXPECT_EQ(c.focus_fps, 10);
  EXPECT_EQ(c.guard_fps, 20) << "an infinite rate is no setting";
  EXPECT_EQ(c.degraded_fps, 3);
  EXPECT_EQ(c.idle_after, 10s);
  EXPECT_EQ(c.face_rate, 2);
  EXPECT_EQ(c.max_face_runs, -1) << "a negative face rate never refuses";
  EXPECT_EQ(c.max_look_runs, 8);
  EXPECT_EQ(c.budgets.motion, 5ms);
  EXPECT_EQ(c.budgets.detect, 200ms);
  EXPECT_EQ(c.budgets.face, 100ms);
  EXPECT_EQ(c.budgets.timeout, 2s);
  EXPECT_EQ(c.min_person_score, 0.6f);
  EXPECT_EQ(c.track.new_track_thresh, 0.6f);
  EXPECT_EQ(c.track.max_lost, 4s);
  EXPECT_EQ(c.track.reacquire, 1.5f);
  EXPECT_EQ(c.trace_slow, 250ms);
  EXPECT_FALSE(c.trace);

  PipelineStats s = p->Stats();
  EXPECT_EQ(s.stages.size(), 10u) << "nine stages and decode";
  for (const auto& [name, st] : s.stages) EXPECT_EQ(st.calls, 0u) << name;
  EXPECT_EQ(s.mean_batch, 0);

  EXPECT_THROW(Pipeline::New(Config{}), Error);
  try {
    Pipeline::New(Config{});
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(kErrNoDetector));
  }
}

TEST(Pipeline, SensitivityScalesMotionSettings) {
  struct Case {
    double sensitivity;
    uint8_t threshold;  // configured
    uint8_t want_threshold;
    double want_area;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {0, 0, 0, 0},
      {0.5, 0, 0, 0},
      {nan, 0, 0, 0},
      {-1, 0, 0, 0},
      {std::numeric_limits<double>::infinity(), 0, 0, 0},  // not finite: untouched
      {1, 0, 9, 0.001},
      {0.1, 0, 25, 0.0028},
      {0.1, 50, 60, 0.0028},  // capped at 60
      {1, 5, 4, 0.001},       // raised to 4
      {7, 0, 9, 0.001},       // above 1 counts as 1
  };
  for (const Case& c : cases) {
    motion::Config base;
    base.threshold = c.threshold;
    motion::Config m = ScaledMotion(base, c.sensitivity);
    EXPECT_EQ(m.threshold, c.want_threshold) << c.sensitivity;
    EXPECT_NEAR(m.min_area_frac, c.want_area, 1e-12) << c.sensitivity;
  }
}

TEST(Pipeline, AddCameraRefusesBadConfigurations) {
  base::FakeClock clock;
  Config cfg;
  cfg.detector = std::make_shared<ScriptedDetector>(&clock);
  cfg.clock = &clock;
  auto p = Pipeline::New(cfg);  // the real ffmpeg decoder factory
  struct Case {
    CameraConfig cc;
    std::string want;
  };
  const Case cases[] = {
      {{.id = "", .codec = "H264"}, "pipeline: camera id is empty"},
      {{.id = "a", .codec = "MJPEG"}, "decode: unsupported codec"},
      {{.id = "a", .codec = "H264", .width = 5000, .height = 360}, "decode: bad output size"},
      {{.id = "a", .codec = "H264", .width = -2, .height = 360}, "decode: bad output size"},
  };
  for (const Case& c : cases) {
    try {
      p->AddCamera(c.cc);
      ADD_FAILURE() << "added " << c.cc.id;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(p->Stats().cameras.size(), 0u);
}

TEST(Pipeline, FaceBucketAllowsItsBurstThenItsRate) {
  TokenBucket b(16);
  EXPECT_EQ(b.burst(), 4);
  const int64_t t0 = 1'700'000'000'000'000'000;
  int allowed = 0;
  for (int i = 0; i < 10; ++i) allowed += b.Take(t0);
  EXPECT_EQ(allowed, 4);
  allowed = 0;
  for (int i = 1; i <= 16; ++i) allowed += b.Take(t0 + i * 62'500'000);  // one every 1/16 s
  EXPECT_EQ(allowed, 16);
  EXPECT_FALSE(b.Take(t0 + 16 * 62'500'000));
  TokenBucket unlimited(-1);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(unlimited.Take(t0));
  EXPECT_EQ(TokenBucket(8).burst(), 2);
}

TEST(Degrade, LevelFollowsDetectionLatencyInTenSecondSteps) {
  std::vector<std::string> logs;
  Degrade d(200ms, [&](const std::string& m) { logs.push_back(m); });
  int64_t t = 1'700'000'000'000'000'000;
  const int64_t s = 1'000'000'000;
  struct Step {
    const char* what;
    int count;
    Nanos latency;
    int64_t advance_ns;  // before the batch
    int want;
  };
  const Step steps[] = {
      {"19 slow detections change nothing", 19, 250ms, 0, 0},
      {"the 20th moves to 1", 1, 250ms, 0, 1},
      {"still slow within 10 s holds 1", 10, 250ms, 5 * s, 1},
      {"still slow 10 s later moves to 2", 1, 250ms, 5 * s, 2},
      {"level 2 never rises further", 5, 900ms, 20 * s, 2},
      {"fast but the window still slow holds", 10, 10ms, 20 * s, 2},
      {"fast window below 40 % drops one level", 50, 10ms, 0, 1},
      {"and within 10 s no further", 5, 10ms, 1 * s, 1},
      {"a window between 40 % and the budget", 50, 100ms, 0, 1},
      {"holds however long", 5, 100ms, 20 * s, 1},
      {"below 40 % again after 10 s: 0", 50, 50ms, 0, 0},
  };
  for (const Step& st : steps) {
    t += st.advance_ns;
    for (int i = 0; i < st.count; ++i) d.Add(st.latency, t);
    EXPECT_EQ(d.Computed(), st.want) << st.what;
  }
  ASSERT_GE(logs.size(), 4u);
  EXPECT_EQ(logs[0], "pipeline: detection p95 250.000ms over budget, degrade level 1");
  EXPECT_EQ(logs[1], "pipeline: detection p95 250.000ms still over budget, degrade level 2 (pose off)");
  EXPECT_EQ(logs[2], "pipeline: detection back within budget, degrade level 1");
  d.Force(2);
  EXPECT_EQ(d.Level(), 2);
  d.Force(0);
  EXPECT_EQ(d.Level(), d.Computed());
}

}  // namespace
}  // namespace tavrel::vision::pipeline

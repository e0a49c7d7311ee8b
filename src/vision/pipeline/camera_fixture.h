// A camera test fixture: one pipeline with one camera on a FakeClock, its
// decoder and detector scripted, every observation recorded.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vision/pipeline/pipeline.h"
#include "vision/pipeline/pipeline_testing.h"

namespace tavrel::vision::pipeline {

using namespace std::chrono_literals;

constexpr int64_t kW = 160, kH = 90;

class CameraTest : public ::testing::Test {
 protected:
  ~CameraTest() override {
    if (p) p->Close();
  }

  void Build(Config cfg = {}, CameraConfig cc = {}) {
    cfg.detector = det;
    cfg.clock = &clock;
    if (!cfg.decoders) cfg.decoders = [this](decode::Config) { return src; };
    cfg.logf = [this](const std::string& m) {
      std::lock_guard lock(mu);
      logs.push_back(m);
    };
    if (tracing) {
      cfg.trace = [this](const Trace& t) {
        std::lock_guard lock(mu);
        traces.push_back(t);
      };
    }
    p = Pipeline::New(std::move(cfg));
    p->SetObserver(rec);
    if (cc.id.empty()) cc.id = "cam1";
    cc.codec = "H264";
    cam = p->AddCamera(std::move(cc));
    p->Start({});
    ASSERT_TRUE(src->WaitForWaits(1));
  }

  // Feeds one frame received now and waits until the camera has processed it.
  void Step(img::RGB pic, bool key = false) {
    int n = src->waits();
    src->Feed(FrameOf(std::move(pic), clock.NowMs(), ts, key));
    ts += 9000;
    ASSERT_TRUE(src->WaitForWaits(n + 1));
  }
  void Still(int n) {
    for (int i = 0; i < n; ++i) {
      clock.Advance(100ms);
      Step(Picture(kW, kH, 60), true);
    }
  }
  void Moving() {
    clock.Advance(100ms);
    Step(Picture(kW, kH, 60, img::Rect{40, 20, 100, 70}), true);
  }
  // Lets the camera's 1 s waits pass without frames.
  void Idle(std::chrono::seconds d) {
    for (auto i = 0s; i < d; i += 1s) {
      int n = src->waits();
      clock.Advance(1s);
      ASSERT_TRUE(src->WaitForWaits(n + 1));
    }
  }
  // The awake camera of a motion wake, its waking frame not detected on.
  void Awake() {
    Still(3);
    Moving();
    ASSERT_EQ(rec->Modes(), std::vector<std::string>{"awake"});
  }
  // One awake frame 100 ms later on which the detector finds objects.
  void Detect(std::vector<detect::Object> objects) {
    det->Script(DetectStep{0ms, std::move(objects)});
    clock.Advance(100ms);
    Step(Picture(kW, kH, 60), true);
  }
  // The observations of one kind so far.
  std::vector<Observation> Of(std::string_view kind) const {
    std::vector<Observation> out;
    for (Observation& o : rec->All())
      if (o.kind == kind) out.push_back(std::move(o));
    return out;
  }
  // The kinds observed so far, "camera_mode" left out.
  std::vector<std::string> Kinds() const {
    std::vector<std::string> out;
    for (const Observation& o : rec->All())
      if (o.kind != kind::kCameraMode) out.push_back(o.kind);
    return out;
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu);
    return logs;
  }
  std::vector<Trace> Traces() {
    std::lock_guard lock(mu);
    return traces;
  }
  runtime::Stats Stage(const std::string& name) { return p->Stats().stages.at(name); }

  base::FakeClock clock{1'700'000'000'000};
  std::shared_ptr<ScriptedDetector> det = std::make_shared<ScriptedDetector>(&clock);
  std::shared_ptr<ScriptedSource> src = std::make_shared<ScriptedSource>();
  std::shared_ptr<Recording> rec = std::make_shared<Recording>();
  bool tracing = false;
  std::mutex mu;
  std::vector<std::string> logs;
  std::vector<Trace> traces;
  std::unique_ptr<Pipeline> p;
  std::shared_ptr<Camera> cam;
  uint32_t ts = 1000;
};

}  // namespace tavrel::vision::pipeline

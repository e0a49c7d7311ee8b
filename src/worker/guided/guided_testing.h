// Test helpers of guided sessions: a GuidedVision whose Watch keeps the
// frame callback for the test to play scripted frames through, over the
// real adapter with a fake face finder (a face in every head region, turned
// as the test says), a stick-figure pose and a fixed embedding; and frames
// of one person standing in front of the camera. Included by tests and the
// benchmark only.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "vision/guided/analyze_testing.h"
#include "vision/guided/coverage_testing.h"
#include "vision/guided/faces_testing.h"
#include "worker/guided/guided_session.h"

namespace tavrel::worker::testing {

class FakeGuidedVision final : public GuidedVision {
 public:
  FakeGuidedVision() {
    finder_->faces = [this](const img::RGB& head) {
      if (!face_.load()) return std::vector<guided::Face>{};
      return guided::testing::OneFace(guided::testing::FaceAt(head, face_yaw.load()));
    };
    pose_->yaw = [this] { return double(body_yaw.load()); };
  }

  guided::Vision Vision() override {
    return {.faces = finder_, .pose = pose_, .embed = [this](const img::RGB&) {
              ++embeds;
              return guided::testing::Embedding(0);
            }};
  }
  std::function<void()> Watch(const std::string& did, vision::pipeline::WatchFn fn) override {
    std::lock_guard lock(mu_);
    if (!fail.empty()) throw std::runtime_error(fail);
    watched_ = did;
    fn_ = std::move(fn);
    return [this] {
      ++stops;
      std::lock_guard lock(mu_);
      fn_ = nullptr;
    };
  }

  // Hands f to the registered callback as the camera task would; false
  // when no watch is registered.
  bool Play(const vision::pipeline::WatchFrame& f) {
    vision::pipeline::WatchFn fn;
    {
      std::lock_guard lock(mu_);
      fn = fn_;
    }
    if (!fn) return false;
    fn(f);
    return true;
  }
  bool Watching() {
    std::lock_guard lock(mu_);
    return fn_ != nullptr;
  }
  std::string Watched() {
    std::lock_guard lock(mu_);
    return watched_;
  }

  std::string fail;  // Watch throws it when set (before the start)
  std::atomic<bool> face_{true};
  std::atomic<float> face_yaw{0};
  std::atomic<float> body_yaw{0};
  std::atomic<int> stops{0};
  std::atomic<int> embeds{0};

 private:
  std::shared_ptr<guided::testing::FakeFinder> finder_ = std::make_shared<guided::testing::FakeFinder>();
  std::shared_ptr<guided::testing::FakePose> pose_ = std::make_shared<guided::testing::FakePose>();
  std::mutex mu_;
  vision::pipeline::WatchFn fn_;  // guarded by mu_
  std::string watched_;           // guarded by mu_
};

// The person's box in the 640 x 360 SD picture.
inline constexpr img::Rect kStanding{220, 20, 380, 350};

// A frame at at_ms of one person standing (track 1), with an HD picture
// when hd, no person when !person; the pictures are made once and shared.
inline vision::pipeline::WatchFrame PersonFrame(int64_t at_ms, bool hd = true, int degrade = 0, bool person = true) {
  using guided::testing::Figure;
  static const auto sd =
      guided::testing::Share(guided::testing::Scene(640, 360, {{kStanding, {220, 80, 80}, {80, 100, 230}}}));
  static const auto big =
      guided::testing::Share(guided::testing::SceneNv12(1280, 720, {{kStanding.Scale(2, 2), {}, {}}}));
  vision::pipeline::WatchFrame f;
  f.camera = "101";
  f.time_ns = at_ms * 1'000'000;
  f.sd = sd;
  if (hd) f.hd = big;
  if (person) f.persons.push_back({.box = kStanding, .score = 0.9f, .track_id = 1, .person_id = ""});
  f.degrade = degrade;
  return f;
}

}  // namespace tavrel::worker::testing

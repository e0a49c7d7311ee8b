// A scripted pose estimator for camera tests: chosen keypoints, a failure
// or a run that only the caller's stop ends; it records every box and
// picture size it was asked about. Included by tests only.
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "base/error.h"
#include "vision/pipeline/pipeline_testing.h"
#include "vision/pipeline/sources.h"
#include "vision/runtime/batcher.h"

namespace tavrel::vision::pipeline {

// 17 keypoints of a person standing in a box 20 wide from y 10, every one
// scoring `score`; with `raised` the left wrist is held above the head.
inline pose::Keypoints Body(float score, bool raised = false) {
  using enum base::CocoKeypoint;
  pose::Keypoints k{};
  auto at = [&](base::CocoKeypoint i, float x, float y) { k[size_t(i)] = {x, y, score}; };
  at(kNose, 50, 20), at(kLeftEye, 52, 18), at(kRightEye, 48, 18), at(kLeftEar, 54, 19), at(kRightEar, 46, 19);
  at(kLeftShoulder, 60, 40), at(kRightShoulder, 40, 40);
  at(kLeftElbow, 62, raised ? 25 : 55), at(kRightElbow, 38, 55);
  at(kLeftWrist, 62, raised ? 5 : 70), at(kRightWrist, 38, 70);
  at(kLeftHip, 56, 80), at(kRightHip, 44, 80), at(kLeftKnee, 56, 100), at(kRightKnee, 44, 100);
  at(kLeftAnkle, 56, 120), at(kRightAnkle, 44, 120);
  return k;
}

class ScriptedPose : public PoseEstimator {
 public:
  struct Call {
    img::Rect box;
    int64_t w = 0, h = 0;  // the picture's
  };

  pose::Keypoints Estimate(const base::Deadline& d, const img::RGB& pic, const img::Rect& box) override {
    std::unique_lock lock(mu_);
    calls_.push_back(Call{box, pic.w(), pic.h()});
    cv_.notify_all();
    if (hang_) {
      cv_.wait(lock, d.stop(), [] { return false; });
      throw Error(runtime::kCanceled);
    }
    if (fail_) throw Error("pose: scripted failure");
    return kps_;
  }

  void Set(pose::Keypoints k) {
    std::lock_guard lock(mu_);
    kps_ = k;
  }
  void Fail(bool on) {
    std::lock_guard lock(mu_);
    fail_ = on;
  }
  // Every later run waits until its stop is requested.
  void Hang() {
    std::lock_guard lock(mu_);
    hang_ = true;
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t calls() { return Calls().size(); }
  bool WaitForCalls(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kTestWait, [&] { return calls_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  pose::Keypoints kps_ = Body(0.9f);
  bool fail_ = false, hang_ = false;
  std::vector<Call> calls_;
};

}  // namespace tavrel::vision::pipeline

// The vision set-up: ffmpeg, ONNX Runtime, the person/vehicle detector, the
// face analyzer and the optional pose estimator, loaded once when
// recognition opens. LoadVision either gives a Vision or throws Unavailable,
// whose reason tells the owner's app why analysis cannot run. The
// appearance (re-identification) model is loaded on demand by LoadLook.
//
// Ownership: a Vision owns every model it opened; Close (or the destructor)
// closes them. ONNX Runtime stays loaded for the process.
// Threading: LoadVision and Close run on the bring-up and shut-down path;
// between them the public members are read-only and any task may use them.
// GetLookDescriber and LoadLook may be called from any task at once.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "vision/detect/detector.h"
#include "vision/face/analyzer.h"
#include "vision/face/detection.h"
#include "vision/face/embedder.h"
#include "vision/look/describer.h"
#include "vision/pose/estimator.h"
#include "vision/reid/embedder.h"
#include "vision/runtime/runtime.h"

namespace tavrel::analysis {

struct VisionConfig {
  bool disabled = false;
  std::string models_dir{};     // empty: models::DefaultDir()
  std::string provider{};       // empty: "auto"
  std::string detector{};       // empty: "yolox_s"
  std::string face_model{};     // empty: the embedder's default
  std::string face_detector{};  // empty: "scrfd_10g"
  std::string ffmpeg{};         // empty: the usual search
  std::string pose{};           // empty: "rtmpose_t"; "off": no pose
};

// Why analysis cannot run. what(): "analysis unavailable: <reason>: <detail>".
class Unavailable : public Error {
 public:
  Unavailable(std::string reason, std::string detail);
  const std::string& reason() const { return reason_; }
  const std::string& detail() const { return detail_; }

 private:
  std::string reason_;
  std::string detail_;
};

// The detail of an inner error: an Unavailable's detail, else its text.
std::string DetailOf(const std::exception& e);

// The look describer: the pose estimator (possibly none), fixed at
// creation, and the appearance embedder, published once by LoadLook and
// never withdrawn.
// Describe, Keypoints and HasDeep may run on any task at once.
class LookDescriber {
 public:
  explicit LookDescriber(vision::pose::Estimator* pose) : pose_(pose) {}
  // As look::Describer with this embedder (possibly none) and estimator.
  look::Look Describe(const img::RGB& pic, int64_t at_ns, const img::Rect& box) const {
    return Current().Describe(pic, at_ns, box);
  }
  std::vector<xcam::KP> Keypoints(const img::RGB& pic, const img::Rect& box) const {
    return Current().Keypoints(pic, box);
  }
  bool HasDeep() const { return reid_.load(std::memory_order_acquire) != nullptr; }
  // The describer over the models loaded now (a cheap value).
  look::Describer Current() const { return {reid_.load(std::memory_order_acquire), pose_}; }

 private:
  friend class Vision;

  vision::pose::Estimator* const pose_;
  // Owned by the Vision (reid_owner_); set once under its look lock.
  std::atomic<vision::reid::Embedder*> reid_{nullptr};
};

class Vision {
 public:
  ~Vision();  // Close
  Vision(const Vision&) = delete;
  Vision& operator=(const Vision&) = delete;

  // Closes, each when present: the face detector, the face embedder, the
  // pose estimator, the appearance embedder, the detector. Idempotent. No
  // other call may run during or after it.
  void Close();

  // The describer, made on the first call; never null (without a pose
  // estimator it describes by the appearance embedder alone).
  LookDescriber* GetLookDescriber();
  // True when the appearance embedder is, or has just been, loaded; racing
  // callers open it once. Failures give false and a later call tries again.
  bool LoadLook();
  const std::string& models_dir() const { return models_dir_; }

  std::unique_ptr<vision::detect::Detector> detector;
  std::unique_ptr<vision::face::FaceDetector> face_detector;
  std::unique_ptr<vision::face::Embedder> face_embedder;
  std::unique_ptr<vision::face::Analyzer> faces;
  std::unique_ptr<vision::pose::Estimator> pose;
  std::string pose_why;  // "pose_off", "pose_model_missing", "pose_model_error"; empty with pose
  std::string provider;  // the detector session's provider
  std::string runtime;   // the ONNX Runtime version
  std::string ffmpeg;    // the ffmpeg program found

 private:
  friend std::unique_ptr<Vision> LoadVision(const VisionConfig& cfg);
  Vision() = default;

  vision::runtime::Runtime* rt_ = nullptr;
  vision::runtime::Provider parsed_provider_;
  std::string models_dir_;
  std::once_flag look_once_;
  std::unique_ptr<LookDescriber> look_;
  std::mutex look_mu_;  // serialises loading the appearance embedder; guards reid_owner_
  std::unique_ptr<vision::reid::Embedder> reid_owner_;
};

// Loads the set-up; throws only Unavailable ("disabled", "ffmpeg_missing",
// "runtime_error", "runtime_missing", "models_missing", "model_error"),
// closing every model it opened before the failing step.
std::unique_ptr<Vision> LoadVision(const VisionConfig& cfg);

}  // namespace tavrel::analysis

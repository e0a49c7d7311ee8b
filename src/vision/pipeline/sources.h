// What the pipeline needs of its models and of the SD decoder, each behind
// a small interface so tests drive a camera with scripted ones; the real
// ones wrap decode::Decoder, detect::Detector and face::Analyzer.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "vision/decode/decoder.h"
#include "vision/detect/object.h"
#include "vision/face/analyzer.h"
#include "vision/img/nv12.h"
#include "vision/img/rgb.h"
#include "vision/pose/keypoints.h"
#include "vision/runtime/batcher.h"
#include "vision/runtime/stats.h"

namespace tavrel::vision::detect {
class Detector;
}
namespace tavrel::vision::pose {
class Estimator;
}

namespace tavrel::vision::pipeline {

// A camera's decoder, SD (RGB) or HD (NV12), with decode::Decoder's
// contract: Push from the stream's task; NextOr from the camera's task (the
// HD feed's collect task); Recycle and DiscardPending from any task (they
// never wait); the rest from any task.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual void Start(std::stop_token ctx) = 0;
  virtual void Close() = 0;
  virtual void Push(decode::Packet p) = 0;
  virtual decode::Frame NextOr(std::stop_token ctx, std::stop_token interrupt) = 0;
  virtual void Recycle(img::RGB&& pic) = 0;
  virtual void Recycle(img::NV12&& pic) = 0;
  virtual void DiscardPending() = 0;
  virtual void SetMode(decode::Mode mode, double fps) = 0;
  virtual std::pair<std::string, uint64_t> SPSInfo() const = 0;
  virtual decode::Stats GetStats() const = 0;
};

// Shares a decoded picture read-only: its buffer goes back to the decoder's
// pool only when the last holder (the camera, an observation, a watcher)
// lets go, and is simply freed once the decoder is gone.
std::shared_ptr<const img::RGB> SharePicture(const std::shared_ptr<FrameSource>& pool, img::RGB&& pic);
std::shared_ptr<const img::NV12> SharePicture(const std::shared_ptr<FrameSource>& pool, img::NV12&& pic);

// Builds a camera's decoder (the HD feed's with pix_fmt "nv12"); throws the decoder's configuration errors.
using DecoderFactory = std::function<std::shared_ptr<FrameSource>(decode::Config)>;
// The ffmpeg decoder of decode::Decoder::New.
std::shared_ptr<FrameSource> NewFFmpegSource(decode::Config cfg);

// The person and vehicle detector. Detect may run from every camera task
// at once; it throws on failure, the batcher's kCanceled when ctx stops
// (the detection deadline included), and fills ctx.timing when given.
class Detector {
 public:
  virtual ~Detector() = default;
  virtual std::vector<detect::Object> Detect(const runtime::Context& ctx, const img::RGB& pic) = 0;
  // Pre-processing, session runs, batcher groups, post-processing.
  virtual std::array<runtime::Stats, 4> Stats() const = 0;
};
// The model detector; it must outlive the returned object.
std::shared_ptr<Detector> WrapDetector(detect::Detector& d);

// The face analyzer: thresholds read once by New, and the face stage's
// analysis (any task).
class FaceAnalyzer {
 public:
  virtual ~FaceAnalyzer() = default;
  virtual face::Thresholds thresholds() const = 0;
  virtual std::vector<face::Face> AnalyzeSelect(const img::RGB& pic, const face::Analyzer::Select& select) = 0;
};
// The model analyzer; it must outlive the returned object.
std::shared_ptr<FaceAnalyzer> WrapAnalyzer(face::Analyzer& a);

// The pose estimator: the keypoints of one person box (pixels of pic).
// Estimate may run from every camera task at once; it throws on failure,
// runtime::kCanceled when the deadline's stop is requested and
// pose::kDeadline when its time passes while the item waits for the model.
class PoseEstimator {
 public:
  virtual ~PoseEstimator() = default;
  virtual pose::Keypoints Estimate(const base::Deadline& deadline, const img::RGB& pic, const img::Rect& box) = 0;
};
// The model estimator; it must outlive the returned object.
std::shared_ptr<PoseEstimator> WrapPose(pose::Estimator& e);

}  // namespace tavrel::vision::pipeline

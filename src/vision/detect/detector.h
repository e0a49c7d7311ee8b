// The object detector: people, vehicles and animals in an RGB picture with a
// YOLOX-family model trained on the 80 COCO classes, run through the
// runtime's batcher so that concurrent callers share model runs.
//
// Threading: after New the detector is read-only; Detect, DetectAll and
// PersonBoxes may run from any number of tasks at once (the batcher merges
// them; the latency records and the buffer pool lock themselves). Close
// stops the batcher and then the session; calls after it fail with
// runtime::kBatcherClosed. Boxes are in pixels of the picture passed in.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "vision/detect/decode.h"
#include "vision/detect/object.h"
#include "vision/img/rgb.h"
#include "vision/runtime/batcher.h"
#include "vision/runtime/session.h"

namespace tavrel::vision::detect {

// The longest model side New accepts: far above any YOLOX export, and it
// keeps the anchor grid and the input item of a malformed model small.
inline constexpr int64_t kMaxSide = 4096;

struct Options {
  float score_threshold = 0;              // least objectness and final score in Detect; not above 0: 0.1
  float nms_threshold = 0;                // IoU above which the lower score goes; not above 0: 0.45
  runtime::Provider provider{};           // "" or "auto": the runtime chooses
  std::string cache_dir{};                // provider cache directory
  int max_batch = 0;                      // largest batch; 0: the batcher's default
  std::chrono::milliseconds max_wait{0};  // longest wait to fill a batch; 0: the batcher's default
};

class Detector {
 public:
  ~Detector();  // Close
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  // Person, vehicle and animal objects, best first. Throws the batcher's
  // errors unchanged (closed, context ended, model run failed) and
  // "detect: model output has N values, expected M" when a run's output
  // does not match the model's declared shape.
  std::vector<Object> Detect(const runtime::Context& ctx, const img::RGB& pic);
  // Objects of all 80 classes scoring at least min_score; animals and
  // unlisted classes come as group object. Suppression is per label.
  std::vector<Object> DetectAll(const runtime::Context& ctx, const img::RGB& pic, float min_score);
  // The boxes of Detect's people scoring at least min_score, in its order.
  std::vector<img::Rect> PersonBoxes(const runtime::Context& ctx, const img::RGB& pic, float min_score);

  // In order: letterboxing (one call per Detect), the session's runs (items
  // = batch size), the batcher's groups (items / calls = mean batch), and
  // decoding with suppression (one call per Detect).
  std::array<runtime::Stats, 4> Stats() const;
  // The provider the session runs on after any fallback.
  const runtime::Provider& provider() const { return session_->provider(); }
  const Options& options() const { return opt_; }
  int64_t side() const { return side_; }
  // Closes the batcher, then the session; idempotent.
  void Close();

 private:
  friend std::unique_ptr<Detector> New(runtime::Runtime& rt, const std::string& model_path, const Options& opt);
  Detector() = default;
  // Letterboxes (recorded in pre_ when timed), runs the model and hands the
  // input back; the outputs go back with batcher_->Recycle.
  std::vector<runtime::Tensor> Infer(const runtime::Context& ctx, const img::RGB& pic, Frame& frame, bool timed);
  // Detect (all = false: tracked classes, timed) or DetectAll (all = true).
  std::vector<Object> Run(const runtime::Context& ctx, const img::RGB& pic, float min_score, bool all);
  // The first output's values, checked against the grid.
  std::span<const float> Rows(const std::vector<runtime::Tensor>& out) const;

  std::unique_ptr<runtime::Session> session_;
  std::unique_ptr<runtime::Batcher> batcher_;
  Options opt_;
  int64_t side_ = 0;
  std::vector<Anchor> grid_;
  runtime::Recorder pre_, post_;
};

// Opens the model and checks it is a YOLOX COCO model: one float input
// [N, 3, S, S] with 0 < S <= kMaxSide and one float output [N, anchors, 85]
// with the anchors of S's grid. Errors: NewSession's and NewBatcher's
// unchanged, "detect: <path> is not a YOLOX COCO model", "detect: model has
// <n> anchors, expected <grid>". Nothing stays open after a failure.
std::unique_ptr<Detector> New(runtime::Runtime& rt, const std::string& model_path, const Options& opt = {});

}  // namespace tavrel::vision::detect

// The pose estimator: 17 body keypoints of one person inside a person box,
// from a SimCC top-down pose model (one classification over x positions and
// one over y positions per keypoint) run through the runtime's batcher.
//
// Threading: after New the estimator is read-only; Estimate may run from
// any number of tasks at once. Each model run takes one item; up to the
// runtime's default parallelism of runs go at once (half the processors, 1
// to 4, on the CPU; else 1), through as many single-run batchers over the
// one session, each estimate queued on the least busy. The estimator holds
// no lock of its own. Close stops the batchers and then the session;
// estimates after it fail with runtime::kBatcherClosed, estimates in flight
// finish or fail the same way.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "vision/img/rect.h"
#include "vision/img/rgb.h"
#include "vision/pose/deadline_watch.h"
#include "vision/pose/keypoints.h"
#include "vision/runtime/batcher.h"
#include "vision/runtime/session.h"

namespace tavrel::vision::pose {

// The catalogue asset used when none is named.
inline constexpr const char* kDefaultAsset = "rtmpose_t";

class Estimator {
 public:
  ~Estimator();  // Close
  Estimator(const Estimator&) = delete;
  Estimator& operator=(const Estimator&) = delete;

  // The keypoints of the person in box (picture pixels). Waits for the
  // model without limit.
  Keypoints Estimate(const img::RGB& pic, const img::Rect& box);
  // The same, giving up when the caller's stop token is stopped
  // (runtime::kCanceled) or its deadline passes (kDeadline; the time left is
  // read from the deadline when the call starts, then counted on the steady
  // clock) while the item waits for the model. A run already started is
  // waited for: the batcher lets no item go while the model reads it.
  // timing, when given, is filled by the batcher.
  Keypoints Estimate(const base::Deadline& deadline, const img::RGB& pic, const img::Rect& box,
                     runtime::Timing* timing = nullptr);
  // Errors of both: kBadBox, kEmptyPicture before anything runs; the
  // batcher's and the model run's errors unchanged; "pose: <n> outputs, want
  // simcc_x and simcc_y"; Decode's size error. The estimator stays usable.

  // Closes the batchers, then the session; idempotent.
  void Close();

  const std::string& asset() const { return asset_; }
  const runtime::Provider& provider() const { return session_->provider(); }
  // How many model runs may go at once.
  size_t parallel() const { return batchers_.size(); }
  // The session's runs (for benchmarks and metrics).
  runtime::Stats SessionStats() const { return session_->GetStats(); }

 private:
  friend std::unique_ptr<Estimator> New(runtime::Runtime&, const std::string&, const std::string&,
                                        const runtime::Provider&, const std::string&);
  Estimator() = default;
  Keypoints Run(const runtime::Context& ctx, const img::RGB& pic, const img::Rect& box);
  // The batcher with the fewest items queued or running.
  size_t LeastBusy() const;

  std::string asset_;
  std::unique_ptr<runtime::Session> session_;
  std::vector<std::unique_ptr<runtime::Batcher>> batchers_;
  std::unique_ptr<std::atomic<int>[]> busy_;  // items in each batcher
  DeadlineWatch deadlines_;
};

// Opens the asset (empty: kDefaultAsset) of the models directory on the
// provider, with cache_dir for providers that compile models, behind
// batchers of single runs (one item per run, no waiting for more), and
// warms it with one all-zero item. Errors: models::Path's, NewSession's,
// NewBatcher's and Warm's unchanged; "pose: <path> has input [3 256 128],
// want 3×256×192" for another item shape. Nothing stays open after a
// failure.
std::unique_ptr<Estimator> New(runtime::Runtime& rt, const std::string& models_dir, const std::string& asset,
                               const runtime::Provider& provider, const std::string& cache_dir);

}  // namespace tavrel::vision::pose

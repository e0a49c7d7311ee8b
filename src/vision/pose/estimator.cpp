#include "vision/pose/estimator.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/error.h"
#include "vision/models/catalog.h"
#include "vision/pose/crop.h"
#include "vision/pose/decode.h"
#include "vision/pose/errors.h"

namespace tavrel::vision::pose {

std::unique_ptr<Estimator> New(runtime::Runtime& rt, const std::string& models_dir, const std::string& asset,
                               const runtime::Provider& provider, const std::string& cache_dir) {
  std::unique_ptr<Estimator> e(new Estimator());
  e->asset_ = asset.empty() ? kDefaultAsset : asset;
  const std::string path = models::Path(models_dir, e->asset_);
  e->session_ = runtime::NewSession(rt, path, {.provider = provider, .cache_dir = cache_dir});
  // The batcher's parallelism stays the runtime's default; with one item
  // per run it never runs two items of one group.
  runtime::BatchOptions batch;
  batch.max_batch = 1;
  batch.single_only = true;
  batch.no_wait = true;
  e->batcher_ = runtime::NewBatcher(*e->session_, batch);
  const std::span<const int64_t> item = e->batcher_->ItemShape();
  const int64_t want[] = {3, kInputHeight, kInputWidth};
  if (!std::equal(item.begin(), item.end(), std::begin(want), std::end(want))) {
    throw Error(fmt::format("pose: {} has input {}, want 3×256×192", path, runtime::FormatShape(item)));
  }
  e->batcher_->Warm();
  return e;  // on a throw above, ~Estimator closes what is open
}

Estimator::~Estimator() { Close(); }

void Estimator::Close() {
  // The batcher first: it runs on the session.
  if (batcher_) batcher_->Close();
  if (session_) session_->Close();
}

Keypoints Estimator::Estimate(const img::RGB& pic, const img::Rect& box) { return Run({}, pic, box); }

Keypoints Estimator::Estimate(const base::Deadline& deadline, const img::RGB& pic, const img::Rect& box,
                              runtime::Timing* timing) {
  if (deadline.stop().stop_requested()) throw Error(runtime::kCanceled);
  const std::optional<base::Millis> left = deadline.Remaining();
  if (left && *left <= base::Millis::zero()) throw Error(kDeadline);
  // The batcher's own stop: the caller's stop or the deadline, whichever
  // comes first.
  std::stop_source src;
  std::stop_callback forward(deadline.stop(), [&src] { src.request_stop(); });
  const runtime::Context ctx{.stop = src.get_token(), .timing = timing};
  if (!left) return Run(ctx, pic, box);
  const DeadlineWatch::Guard guard = deadlines_.Watch(src, DeadlineWatch::Clock::now() + *left);
  try {
    return Run(ctx, pic, box);
  } catch (const Error& e) {
    if (e.Is(runtime::kCanceled) && guard.Fired() && !deadline.stop().stop_requested()) throw Error(kDeadline);
    throw;
  }
}

Keypoints Estimator::Run(const runtime::Context& ctx, const img::RGB& pic, const img::Rect& box) {
  std::vector<float> item = batcher_->Buffer();
  std::vector<runtime::Tensor> out;
  try {
    InputInto(pic, box, item);
    out = batcher_->Infer(ctx, item);
  } catch (...) {
    batcher_->Release(std::move(item));
    throw;
  }
  batcher_->Release(std::move(item));
  // The outputs go back to the pool however decoding ends.
  struct GiveBack {
    runtime::Batcher& b;
    std::vector<runtime::Tensor>& out;
    ~GiveBack() { b.Recycle(std::move(out)); }
  } give_back{*batcher_, out};
  if (out.size() != 2) throw Error(fmt::format("pose: {} outputs, want simcc_x and simcc_y", out.size()));
  // The shorter output is x (384 bins against 512); on a tie the first.
  const bool swapped = out[1].data.size() < out[0].data.size();
  const std::vector<float>& x = out[swapped ? 1 : 0].data;
  const std::vector<float>& y = out[swapped ? 0 : 1].data;
  return Decode(x, y, box);
}

}  // namespace tavrel::vision::pose

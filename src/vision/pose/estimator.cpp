#include "vision/pose/estimator.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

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
  // Single runs of one item each. A batcher runs one group at a time, so
  // one batcher of groups of one would run every camera's estimate strictly
  // after the other; one batcher per run allowed at once lets them overlap.
  const int parallel =
      e->session_->provider() == "cpu" ? std::clamp(int(std::thread::hardware_concurrency() / 2), 1, 4) : 1;
  runtime::BatchOptions batch;
  batch.max_batch = 1;
  batch.single_only = true;
  batch.no_wait = true;
  batch.parallel = 1;
  for (int i = 0; i < parallel; ++i) e->batchers_.push_back(runtime::NewBatcher(*e->session_, batch));
  e->busy_ = std::make_unique<std::atomic<int>[]>(e->batchers_.size());
  const std::span<const int64_t> item = e->batchers_[0]->ItemShape();
  const int64_t want[] = {3, kInputHeight, kInputWidth};
  if (!std::equal(item.begin(), item.end(), std::begin(want), std::end(want))) {
    throw Error(fmt::format("pose: {} has input {}, want 3×256×192", path, runtime::FormatShape(item)));
  }
  e->batchers_[0]->Warm();
  return e;  // on a throw above, ~Estimator closes what is open
}

Estimator::~Estimator() { Close(); }

void Estimator::Close() {
  // The batchers first: they run on the session.
  for (auto& b : batchers_) b->Close();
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

size_t Estimator::LeastBusy() const {
  size_t best = 0;
  for (size_t i = 1; i < batchers_.size(); ++i) {
    if (busy_[i].load() < busy_[best].load()) best = i;
  }
  return best;
}

Keypoints Estimator::Run(const runtime::Context& ctx, const img::RGB& pic, const img::Rect& box) {
  std::vector<float> item = batchers_[0]->Buffer();  // all share the session's pool
  try {
    InputInto(pic, box, item);
  } catch (...) {
    batchers_[0]->Release(std::move(item));
    throw;
  }
  const size_t i = LeastBusy();
  runtime::Batcher& b = *batchers_[i];
  std::vector<runtime::Tensor> out;
  ++busy_[i];
  try {
    out = b.Infer(ctx, item);
  } catch (...) {
    --busy_[i];
    b.Release(std::move(item));
    throw;
  }
  --busy_[i];
  b.Release(std::move(item));
  // The outputs go back to the pool however decoding ends.
  struct GiveBack {
    runtime::Batcher& b;
    std::vector<runtime::Tensor>& out;
    ~GiveBack() { b.Recycle(std::move(out)); }
  } give_back{b, out};
  if (out.size() != 2) throw Error(fmt::format("pose: {} outputs, want simcc_x and simcc_y", out.size()));
  // The shorter output is x (384 bins against 512); on a tie the first.
  const bool swapped = out[1].data.size() < out[0].data.size();
  const std::vector<float>& x = out[swapped ? 1 : 0].data;
  const std::vector<float>& y = out[swapped ? 0 : 1].data;
  return Decode(x, y, box);
}

}  // namespace tavrel::vision::pose

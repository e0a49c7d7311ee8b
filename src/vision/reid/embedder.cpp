#include "vision/reid/embedder.h"

#include <fmt/format.h>

#include "base/error.h"
#include "vision/models/catalog.h"
#include "vision/pose/crop.h"
#include "vision/reid/errors.h"
#include "vision/reid/input.h"
#include "vision/reid/pool.h"

namespace tavrel::vision::reid {
namespace {

// The smallest box worth embedding: below this the crop is mostly made up.
constexpr float kMinWidth = 8, kMinHeight = 16;

// The token count of a class-and-patch-tokens output, or 0 when the output
// is not [B, 1 + N, 384] with its data matching the shape.
size_t TokenCount(const runtime::Tensor& t) {
  if (t.shape.size() != 3 || t.shape[2] != int64_t(kTokenWidth) || t.shape[1] <= 1 || t.shape[0] < 0) return 0;
  // Each factor is bounded by the data, so the product cannot overflow.
  size_t product = 1;
  for (int64_t d : t.shape) {
    if (d != 0 && uint64_t(d) > t.data.size() / product) return 0;
    product *= size_t(d);
  }
  return product == t.data.size() ? size_t(t.shape[1]) : 0;
}

}  // namespace

std::unique_ptr<Embedder> New(runtime::Runtime& rt, const std::string& models_dir, const std::string& asset,
                              const runtime::Provider& provider, const std::string& cache_dir) {
  std::unique_ptr<Embedder> e(new Embedder());
  e->asset_ = asset.empty() ? kDefaultAsset : asset;
  const std::string path = models::Path(models_dir, e->asset_);
  runtime::SessionOptions opt;
  opt.provider = provider;
  opt.cache_dir = cache_dir;
  opt.free_dims = {{"batch_size", 1}, {"num_channels", 3}, {"height", kInputHeight}, {"width", kInputWidth}};
  e->session_ = runtime::NewSession(rt, path, opt);
  try {
    const std::vector<float> zeros(kInputValues, 0.0f);
    e->Run(zeros, /*release=*/true);
  } catch (const std::exception& err) {
    e->Close();
    throw Wrap("reid: " + path, err);
  }
  return e;
}

Embedder::~Embedder() { Close(); }

void Embedder::Close() {
  if (session_) session_->Close();
}

std::vector<float> Embedder::Embed(const img::RGB& pic, const img::Rect& box) {
  if (!pose::InRange(box)) throw Error(kBadBox);
  if (!(box.W() >= kMinWidth && box.H() >= kMinHeight)) throw Error(kBoxTooSmall);
  return Run(Input(pic, box));
}

std::vector<float> Embedder::Run(std::span<const float> input) { return Run(input, false); }

std::vector<float> Embedder::Run(std::span<const float> input, bool release) {
  static constexpr int64_t kShape[] = {1, 3, kInputHeight, kInputWidth};
  if (input.size() != kInputValues) {
    throw Error(fmt::format("reid: input has {} values, want {}", input.size(), kInputValues));
  }
  std::vector<runtime::Tensor> out;
  {
    std::lock_guard lock(mu_);
    const runtime::TensorRef in[] = {runtime::TensorRef(kShape, input)};
    out = release ? session_->RunAndRelease(in) : session_->Run(in);
  }
  // The outputs go back to the pool however pooling ends.
  struct GiveBack {
    runtime::Session& s;
    std::vector<runtime::Tensor>& out;
    ~GiveBack() { s.Recycle(std::move(out)); }
  } give_back{*session_, out};
  const size_t count = out.empty() ? 0 : TokenCount(out[0]);
  if (count == 0) {
    const std::string shape = out.empty() ? "[]" : runtime::FormatShape(out[0].shape);
    throw Error(fmt::format("reid: output {}, want [1, 1+N, {}]", shape, kTokenWidth));
  }
  return Pool(out[0].data, count, kTokenWidth);
}

}  // namespace tavrel::vision::reid

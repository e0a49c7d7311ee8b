#include "vision/face/embedder.h"

#include <fmt/format.h>

#include <cmath>

#include "base/error.h"
#include "vision/face/align.h"
#include "vision/face/planes.h"
#include "vision/models/catalog.h"

namespace tavrel::vision::face {

namespace {

constexpr int64_t kItemShape[] = {3, kCropSide, kCropSide};

// The asset file: the float16 variant replaces the 32-bit one only when an
// accelerator will run it; its absence then does not matter.
std::string ChooseFile(const std::string& dir, const runtime::Provider& provider, bool full_precision_only,
                       const EmbedderSpec& spec, const ProviderFacts& facts) {
  std::string path, failure;
  try {
    path = models::Path(dir, spec.asset);
  } catch (const Error& e) {
    failure = e.what();
  }
  if (!spec.asset_fp16.empty() && !full_precision_only && provider != "cpu" && facts.accelerator()) {
    try {
      return models::Path(dir, spec.asset_fp16);
    } catch (const Error&) {
      // Fall back to the 32-bit file below.
    }
  }
  if (!failure.empty()) throw Error(failure);
  return path;
}

void Normalise(std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * double(x);
  if (s == 0) return;
  const float k = float(1 / std::sqrt(s));
  for (float& x : v) x *= k;
}

}  // namespace

ProviderFacts RuntimeFacts(const runtime::Runtime& rt) {
  return {[&rt] { return runtime::HasAccelerator(rt); }, [](const runtime::Session& s) { return s.provider(); }};
}

std::unique_ptr<Embedder> NewEmbedder(runtime::Runtime& rt, const std::string& models_dir,
                                      const runtime::Provider& provider, const std::string& cache_dir, bool single_only,
                                      bool full_precision_only, const EmbedderSpec& spec, const ProviderFacts* facts) {
  const ProviderFacts facts_of_rt = RuntimeFacts(rt);
  const ProviderFacts& f = facts ? *facts : facts_of_rt;
  std::unique_ptr<Embedder> e(new Embedder());
  e->spec_ = spec;
  e->path_ = ChooseFile(models_dir, provider, full_precision_only, spec, f);
  runtime::SessionOptions so;
  so.provider = provider;
  so.cache_dir = cache_dir;
  e->session_ = runtime::NewSession(rt, e->path_, so);
  try {
    runtime::BatchOptions batch;
    batch.no_wait = true;
    batch.single_only = single_only;
    // Accelerators run best on a fixed pair; a lone crop is padded.
    if (f.in_use(*e->session_) == "cpu") {
      batch.max_batch = 8;
    } else {
      batch.sizes = {2};
    }
    e->batcher_ = runtime::NewBatcher(*e->session_, batch);
    e->batcher_->Warm();
    const auto item = e->batcher_->ItemShape();
    if (!std::equal(item.begin(), item.end(), std::begin(kItemShape), std::end(kItemShape))) {
      throw Error(fmt::format("face: {} has input {}, want 3×112×112", e->path_, runtime::FormatShape(item)));
    }
  } catch (...) {
    e->Close();
    throw;
  }
  return e;
}

Embedder::~Embedder() { Close(); }

void Embedder::Close() {
  // The batcher first: it runs on the session.
  if (batcher_) batcher_->Close();
  if (session_) session_->Close();
}

std::vector<std::vector<float>> Embedder::Embed(const std::vector<img::RGB>& crops) {
  std::vector<const img::RGB*> ptrs;
  for (const img::RGB& c : crops) ptrs.push_back(&c);
  return Embed(ptrs);
}

std::vector<std::vector<float>> Embedder::Embed(const std::vector<const img::RGB*>& crops) {
  for (const img::RGB* c : crops) {
    if (c->w() != kCropSide || c->h() != kCropSide)
      throw Error(fmt::format("face: aligned crop is {}×{}, want 112×112", c->w(), c->h()));
  }
  if (crops.empty()) return {};
  const PlaneFormat fmt{spec_.bgr ? std::array<int, 3>{2, 1, 0} : std::array<int, 3>{0, 1, 2}, spec_.mean, spec_.scale};
  std::vector<std::vector<float>> inputs(crops.size());
  std::vector<std::span<const float>> items;
  for (size_t i = 0; i < crops.size(); ++i) {
    inputs[i].resize(size_t(3 * kCropSide * kCropSide));
    Paint(*crops[i], kCropSide, fmt, inputs[i]);
    items.emplace_back(inputs[i]);
  }
  std::vector<std::vector<runtime::Tensor>> results = batcher_->InferMany(runtime::Context{}, items);
  std::vector<std::vector<float>> vectors;
  bool ok = true;
  for (std::vector<runtime::Tensor>& r : results) {
    ok = ok && r.size() == 1 && r[0].data.size() == size_t(spec_.dim);
    if (ok) {
      vectors.push_back(r[0].data);
      Normalise(vectors.back());
    }
    batcher_->Recycle(std::move(r));
  }
  if (!ok) throw Error("face: unexpected embedding output");
  return vectors;
}

}  // namespace tavrel::vision::face

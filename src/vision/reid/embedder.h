// The re-identification embedder: a 768-value unit appearance vector of a
// person box, from a vision transformer with 384-value tokens (class token
// first, then patch tokens) run on a fixed 112 x 224 crop.
//
// Threading: Embed may run from any number of tasks at once. One lock lets
// one model run at a time per embedder; cropping and pooling run outside
// it. Close closes the session after runs in progress; later embeds fail
// with the session's "runtime: session is closed".
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "vision/img/rect.h"
#include "vision/img/rgb.h"
#include "vision/runtime/session.h"

namespace tavrel::vision::reid {

// The catalogue asset used when none is named.
inline constexpr const char* kDefaultAsset = "dinov2_s";
// Values per token, and of the vector Embed returns.
inline constexpr size_t kTokenWidth = 384;
inline constexpr size_t kEmbeddingSize = 2 * kTokenWidth;

class Embedder {
 public:
  ~Embedder();  // Close
  Embedder(const Embedder&) = delete;
  Embedder& operator=(const Embedder&) = delete;

  // The appearance vector of the person in box (picture pixels). Throws
  // kBadBox, kBoxTooSmall (narrower than 8 or lower than 16 pixels) and
  // kEmptyPicture before any run; the run's errors unchanged; "reid: output
  // [1 1 384], want [1, 1+N, 384]" for an output that is not class and patch
  // tokens. The embedder stays usable after any failure.
  std::vector<float> Embed(const img::RGB& pic, const img::Rect& box);
  // The vector of one model input; throws "reid: input has <n> values, want
  // 75264" for another size, then as Embed after its box checks.
  std::vector<float> Run(std::span<const float> input);

  // Closes the session; idempotent.
  void Close();

  const std::string& asset() const { return asset_; }
  const runtime::Provider& provider() const { return session_->provider(); }
  // The session's runs (for benchmarks and metrics).
  runtime::Stats SessionStats() const { return session_->GetStats(); }

 private:
  friend std::unique_ptr<Embedder> New(runtime::Runtime&, const std::string&, const std::string&,
                                       const runtime::Provider&, const std::string&);
  Embedder() = default;
  // Run; with release, the run's memory goes back to the system after it.
  std::vector<float> Run(std::span<const float> input, bool release);

  std::string asset_;
  std::unique_ptr<runtime::Session> session_;
  std::mutex mu_;  // held for each Session::Run only
};

// Opens the asset (empty: kDefaultAsset) of the models directory on the
// provider with its free dimensions fixed ("batch_size" 1, "num_channels"
// 3, "height" 224, "width" 112) and cache_dir for providers that compile
// models, then proves it with one run of an all-zero input. Errors:
// models::Path's and NewSession's unchanged; "reid: <path>: <error>" when
// the proving run fails (the session is closed then).
std::unique_ptr<Embedder> New(runtime::Runtime& rt, const std::string& models_dir, const std::string& asset,
                              const runtime::Provider& provider, const std::string& cache_dir);

}  // namespace tavrel::vision::reid

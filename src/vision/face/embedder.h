// Face embedders: 112 x 112 aligned crops to unit-length identity vectors,
// through the runtime's batcher so that concurrent callers share model runs.
//
// Threading: after NewEmbedder the embedder is read-only; Embed may run from
// any number of tasks at once. Close stops the batcher, then the session;
// Embed afterwards fails with runtime::kBatcherClosed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vision/img/rgb.h"
#include "vision/runtime/batcher.h"
#include "vision/runtime/session.h"

namespace tavrel::vision::face {

struct EmbedderSpec {
  std::string asset;       // model asset name; also the model name stored with vectors
  std::string version;     // version tag stored with vectors
  int dim = 0;             // vector length
  float mean = 0;          // subtracted from each byte
  float scale = 1;         // multiplied after the subtraction
  bool bgr = false;        // planes blue, green, red (else red, green, blue)
  std::string asset_fp16;  // float16 variant; "" for none
};

// The built-in specs in lookup order; the first is the default.
const std::vector<EmbedderSpec>& EmbedderSpecs();
// "" gives the default; an unknown name throws "face: unknown embedding
// model \"x\"".
EmbedderSpec SpecByName(const std::string& name);

// The two facts about the machine that shape an embedder: whether the
// runtime's "auto" is an accelerator, and the provider a session runs on.
// Production reads them from the runtime; tests stand in an accelerator.
struct ProviderFacts {
  std::function<bool()> accelerator;
  std::function<runtime::Provider(const runtime::Session&)> in_use;
};
ProviderFacts RuntimeFacts(const runtime::Runtime& rt);

class Embedder {
 public:
  ~Embedder();  // Close
  Embedder(const Embedder&) = delete;
  Embedder& operator=(const Embedder&) = delete;

  // One unit vector per crop, in crop order (a zero output stays zero).
  // Throws "face: aligned crop is W×H, want 112×112" for the first crop of
  // another size before anything runs, "face: unexpected embedding output"
  // when a result is not one tensor of spec().dim values, or the batcher's
  // failure unchanged. Never a partial result.
  std::vector<std::vector<float>> Embed(const std::vector<const img::RGB*>& crops);
  std::vector<std::vector<float>> Embed(const std::vector<img::RGB>& crops);

  const EmbedderSpec& spec() const { return spec_; }
  // The model file opened (the float16 variant on accelerators when present).
  const std::string& path() const { return path_; }
  runtime::Batcher& batcher() { return *batcher_; }
  runtime::Session& session() { return *session_; }
  void Close();

 private:
  friend std::unique_ptr<Embedder> NewEmbedder(runtime::Runtime&, const std::string&, const runtime::Provider&,
                                               const std::string&, bool, bool, const EmbedderSpec&,
                                               const ProviderFacts*);
  Embedder() = default;

  EmbedderSpec spec_;
  std::string path_;
  std::unique_ptr<runtime::Session> session_;
  std::unique_ptr<runtime::Batcher> batcher_;
};

// Opens the embedder's model from the models directory (its float16 variant
// when an accelerator will run it and full precision is not required),
// builds a batcher that never waits for companions (up to 8 crops on the
// CPU; pairs elsewhere) and warms it. Throws the model store's failure,
// NewSession's, the batcher's or warm-up's, or "face: <path> has input
// [..], want 3×112×112"; nothing stays open after a failure. facts null:
// RuntimeFacts(rt).
std::unique_ptr<Embedder> NewEmbedder(runtime::Runtime& rt, const std::string& models_dir,
                                      const runtime::Provider& provider, const std::string& cache_dir, bool single_only,
                                      bool full_precision_only, const EmbedderSpec& spec,
                                      const ProviderFacts* facts = nullptr);

// The crop with a synthetic face mask (grey 128) painted over nose, mouth
// and chin, anti-aliased with four samples per pixel. The crop is not
// changed.
img::RGB CanonicalMask(const img::RGB& crop);

}  // namespace tavrel::vision::face

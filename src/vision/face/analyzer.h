// The face analyzer: detector, embedder, the thresholds of that pair,
// quality limits and an optional person finder in the one object the rest
// of the system uses for faces. It is also the gallery's extractor for the
// modality "face".
//
// Ownership: the analyzer borrows the detector and embedder; whoever built
// them closes them after the analyzer is gone. Threading: set the person
// finder and observer before sharing; afterwards every method may run from
// any number of tasks at once (the analyzer is read-only; detector,
// embedder and finder are safe for concurrent use).
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "vision/face/detection.h"
#include "vision/face/embedder.h"
#include "vision/face/quality.h"
#include "vision/face/thresholds.h"
#include "vision/gallery/types.h"
#include "vision/img/rgb.h"

namespace tavrel::vision::face {

// Pictures at most this many pixels are decoded by Extract.
inline constexpr int64_t kMaxExtractPixels = 50'000'000;

// Person boxes in a picture, or a thrown failure.
using PersonFinder = std::function<std::vector<img::Rect>(const img::RGB&)>;

// One analysed face. Aligned crops and vectors are biometric data: never
// log them.
struct Face {
  Detection detection;
  Quality quality;
  bool masked = false;           // mask_score >= thresholds().mask_invariance; false when not embedded
  float mask_score = 0;          // cosine of the plain and masked vectors; 0 when not embedded
  std::vector<float> embedding;  // the plain unit vector; empty when not embedded
  img::RGB aligned;              // the 112 x 112 crop
};

class Analyzer final : public gallery::Extractor {
 public:
  using Select = std::function<bool(const Detection&)>;
  using Observer = std::function<void(const img::RGB&, const std::vector<Face>&)>;

  // Thresholds of the pair, default limits, no finder, no observer.
  Analyzer(FaceDetector& det, Embedder& emb);

  // Detects, aligns and assesses every face and embeds, in one call, those
  // select accepts (all when absent) whose reason is "", "too_blurry" or
  // "too_dark". Detector and embedder failures are thrown unchanged; never
  // a partial result. Calls the observer after success.
  std::vector<Face> AnalyzeSelect(const img::RGB& pic, const Select& select = nullptr);
  // The plain and the masked vector of a 112 x 112 crop; Embed's failures.
  std::pair<std::vector<float>, std::vector<float>> EmbedAligned(const img::RGB& crop);

  // The gallery's extraction of a sample picture (JPEG or PNG), using the
  // sample source of gallery::SourceOf. Throws "face: modality not supported yet",
  // "face: image of W×H is too large", runtime::kCanceled when stop is
  // requested before the last embedding, or the detector's, embedder's or
  // finder's failure; an unusable sample is a successful call with a reason.
  gallery::Extraction Extract(std::stop_token stop, const gallery::Modality& modality,
                              const base::Bytes& original) override;
  // Extract's work on a picture the caller has already decoded from the
  // sample (so a caller that needs the pixels too decodes once): the same
  // extraction, the same failures but the size ones.
  gallery::Extraction ExtractPicture(std::stop_token stop, const img::RGB& pic);
  // {spec asset, spec version} for "face"; {"none", "0"} otherwise.
  gallery::ModelTag Model(const gallery::Modality& modality) override;

  FaceDetector& det() const { return det_; }
  Embedder& emb() const { return emb_; }
  const Thresholds& thresholds() const { return thr_; }
  const QualityLimits& limits() const { return limits_; }
  void set_persons(PersonFinder f) { persons_ = std::move(f); }
  void set_on_faces(Observer f) { on_faces_ = std::move(f); }

 private:
  std::vector<Face> Analyze(const img::RGB& pic, const QualityLimits& limits, const Select& select);
  gallery::Extraction ExtractAligned(const img::RGB& crop);
  // The faces the gallery may use; sets reason when none or several are left.
  std::vector<Face> GallerySubjects(const img::RGB& pic, const std::string& source, std::string& reason);

  FaceDetector& det_;
  Embedder& emb_;
  Thresholds thr_;
  QualityLimits limits_ = kDefaultLimits;
  PersonFinder persons_;
  Observer on_faces_;
};

std::unique_ptr<Analyzer> NewAnalyzer(FaceDetector& det, Embedder& emb);

}  // namespace tavrel::vision::face

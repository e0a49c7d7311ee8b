// The face finder of guided enrolment and of the sample checks: faces in an
// RGB picture with their guided-capture quality and aligned crop, and the
// embedding of one aligned crop.
//
// AnalyzerFaces borrows the face analyser, which must outlive it and every
// function EmbedOf returns. Both are safe from any number of threads at once
// (the analyser is). Aligned crops and embeddings are biometric data: never
// log them.
#pragma once

#include <functional>
#include <vector>

#include "vision/face/analyzer.h"
#include "vision/face/quality.h"
#include "vision/img/rect.h"
#include "vision/img/rgb.h"

namespace tavrel::guided {

struct Face {
  img::Rect box;                  // pixels of the searched picture, not clipped
  vision::face::Quality quality;  // assessed with the guided capture limits
  img::RGB aligned;               // the 112 x 112 aligned crop
};

class FaceFinder {
 public:
  virtual ~FaceFinder() = default;
  // The clear faces of the picture in detection order; none for an empty
  // picture. Throws the detector's failure unchanged.
  virtual std::vector<Face> Find(const img::RGB& pic) = 0;
};

// The finder over the face analyser's detector: detections from its strong
// score on, aligned and assessed with vision::face::kGuidedLimits.
class AnalyzerFaces final : public FaceFinder {
 public:
  explicit AnalyzerFaces(vision::face::Analyzer& analyzer) : analyzer_(analyzer) {}
  std::vector<Face> Find(const img::RGB& pic) override;

 private:
  vision::face::Analyzer& analyzer_;
};

// The embedding of one aligned face; an empty vector when the embedder gave
// none. Throws the embedder's failure (a crop that is not 112 x 112 is one).
using EmbedFn = std::function<std::vector<float>(const img::RGB& aligned)>;

// Embeds with the analyser's embedder, one crop a batch.
EmbedFn EmbedOf(vision::face::Analyzer& analyzer);

}  // namespace tavrel::guided

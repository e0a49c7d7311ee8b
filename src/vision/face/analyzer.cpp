#include "vision/face/analyzer.h"

#include "vision/face/align.h"
#include "vision/gallery/cosine/cosine.h"

namespace tavrel::vision::face {

namespace {

// Faces too small, turned too far or burnt out tell nothing about identity;
// blur and darkness still leave a usable vector.
bool Embeddable(const Quality& q) { return q.reason.empty() || q.reason == "too_blurry" || q.reason == "too_dark"; }

}  // namespace

Analyzer::Analyzer(FaceDetector& det, Embedder& emb)
    : det_(det), emb_(emb), thr_(ThresholdsWith(det.Model(), emb.spec())) {}

std::unique_ptr<Analyzer> NewAnalyzer(FaceDetector& det, Embedder& emb) { return std::make_unique<Analyzer>(det, emb); }

std::pair<std::vector<float>, std::vector<float>> Analyzer::EmbedAligned(const img::RGB& crop) {
  const img::RGB masked = CanonicalMask(crop);
  std::vector<std::vector<float>> v = emb_.Embed(std::vector<const img::RGB*>{&crop, &masked});
  return {std::move(v[0]), std::move(v[1])};
}

std::vector<Face> Analyzer::Analyze(const img::RGB& pic, const QualityLimits& limits, const Select& select) {
  std::vector<Detection> dets = det_.Detect(pic);
  std::vector<Face> faces(dets.size());
  std::vector<img::RGB> masks;
  std::vector<const img::RGB*> crops;
  std::vector<size_t> embedded;
  masks.reserve(dets.size());  // crops point into it
  for (size_t i = 0; i < dets.size(); ++i) {
    Face& f = faces[i];
    f.detection = dets[i];
    f.aligned = Align(pic, f.detection.points);
    f.quality = Assess(f.aligned, limits, f.detection);
    if ((select && !select(f.detection)) || !Embeddable(f.quality)) continue;
    masks.push_back(CanonicalMask(f.aligned));
    crops.push_back(&f.aligned);
    crops.push_back(&masks.back());
    embedded.push_back(i);
  }
  if (crops.empty()) return faces;
  std::vector<std::vector<float>> v = emb_.Embed(crops);
  for (size_t j = 0; j < embedded.size(); ++j) {
    Face& f = faces[embedded[j]];
    f.embedding = std::move(v[2 * j]);
    f.mask_score = gallery::Cosine(f.embedding, v[2 * j + 1]);
    f.masked = f.mask_score >= thr_.mask_invariance;
  }
  return faces;
}

std::vector<Face> Analyzer::AnalyzeSelect(const img::RGB& pic, const Select& select) {
  std::vector<Face> faces = Analyze(pic, limits_, select);
  if (on_faces_) on_faces_(pic, faces);
  return faces;
}

}  // namespace tavrel::vision::face

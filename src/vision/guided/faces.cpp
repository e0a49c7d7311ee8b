#include "vision/guided/faces.h"

#include "vision/face/align.h"

namespace tavrel::guided {

std::vector<Face> AnalyzerFaces::Find(const img::RGB& pic) {
  vision::face::FaceDetector& det = analyzer_.det();
  const std::vector<vision::face::Detection> dets = det.Detect(pic);
  const float strong = det.StrongScore();
  std::vector<Face> faces;
  for (const vision::face::Detection& d : dets) {
    // Weak detections are too often no face at all for a sample.
    if (!(d.score >= strong)) continue;
    Face f;
    f.box = d.box;
    f.aligned = vision::face::Align(pic, d.points);
    f.quality = vision::face::Assess(f.aligned, vision::face::kGuidedLimits, d);
    faces.push_back(std::move(f));
  }
  return faces;
}

EmbedFn EmbedOf(vision::face::Analyzer& analyzer) {
  return [&emb = analyzer.emb()](const img::RGB& aligned) {
    std::vector<std::vector<float>> v = emb.Embed(std::vector<const img::RGB*>{&aligned});
    if (v.empty()) return std::vector<float>{};
    return std::move(v.front());
  };
}

}  // namespace tavrel::guided

#include <fmt/format.h>

#include <algorithm>

#include "base/error.h"
#include "vision/face/align.h"
#include "vision/face/analyzer.h"
#include "vision/gallery/cosine/cosine.h"
#include "vision/gallery/source.h"
#include "vision/img/jpeg_encode.h"
#include "vision/img/still.h"
#include "vision/runtime/batcher.h"

namespace tavrel::vision::face {

namespace {

constexpr int kThumbQuality = 85;
// A stored 112 x 112 crop from these sources is already aligned.
bool PreAligned(const std::string& source) { return source == "event" || source == "relabel" || source == "tag"; }
// Sources whose pictures must show a person around the face.
bool NeedsPerson(const std::string& source) {
  return source == "camera" || source == "event" || source == "relabel" || source == "guided" || source == "tag";
}

base::Bytes Thumb(const img::RGB& pic) { return img::EncodeJpeg(pic, kThumbQuality).value_or(base::Bytes{}); }

}  // namespace

gallery::ModelTag Analyzer::Model(const gallery::Modality& modality) {
  if (modality != "face") return {"none", "0"};
  return {emb_.spec().asset, emb_.spec().version};
}

gallery::Extraction Analyzer::ExtractAligned(const img::RGB& crop) {
  auto [plain, masked] = EmbedAligned(crop);
  gallery::Extraction x;
  x.quality = 0.5f;
  x.pose = "front";
  x.lighting = "day";
  x.masked = gallery::Cosine(plain, masked) >= thr_.mask_invariance;
  x.embeddings = {{"plain", std::move(plain)}, {"masked", std::move(masked)}};
  x.thumb = Thumb(crop);
  return x;
}

std::vector<Face> Analyzer::GallerySubjects(const img::RGB& pic, const std::string& source, std::string& reason) {
  std::vector<Face> faces = Analyze(pic, source == "guided" ? kGuidedLimits : kSampleLimits, nullptr);
  const float strong = det_.StrongScore();
  std::erase_if(faces, [&](const Face& f) { return f.detection.score < strong; });
  if (NeedsPerson(source)) {
    if (!persons_) {
      reason = "no_person";
      return {};
    }
    const std::vector<img::Rect> people = persons_(pic);
    if (people.empty()) {
      reason = "no_person";
      return {};
    }
    std::erase_if(faces, [&](const Face& f) { return !InHeadRegion(people, f.detection.box); });
  }
  if (faces.empty()) reason = "no_face";
  if (faces.size() > 1) reason = "multiple_people";
  return faces;
}

gallery::Extraction Analyzer::Extract(std::stop_token stop, const gallery::Modality& modality,
                                      const base::Bytes& original) {
  if (modality != "face") throw Error("face: modality not supported yet");
  gallery::Extraction x;
  const std::optional<img::StillHeader> head = img::ReadStillHeader(original);
  if (!head) {
    x.reason = "no_face";
    return x;
  }
  // Refused on the header's word, before anything is allocated for pixels.
  if (head->w * head->h > kMaxExtractPixels)
    throw Error(fmt::format("face: image of {}×{} is too large", head->w, head->h));
  const std::optional<img::RGB> pic = img::FromImage(original, kMaxExtractPixels);
  if (!pic) {
    x.reason = "no_face";
    return x;
  }
  return ExtractPicture(stop, *pic);
}

gallery::Extraction Analyzer::ExtractPicture(std::stop_token stop, const img::RGB& pic) {
  gallery::Extraction x;
  const std::string source = gallery::SourceOf();
  if (PreAligned(source) && pic.w() == kCropSide && pic.h() == kCropSide) return ExtractAligned(pic);

  std::vector<Face> faces = GallerySubjects(pic, source, x.reason);
  if (!x.reason.empty()) return x;
  Face& f = faces[0];
  x.quality = f.quality.score;
  x.pose = f.quality.pose;
  x.lighting = f.quality.lighting;
  x.masked = f.masked;
  if (!f.quality.reason.empty()) {
    x.reason = f.quality.reason;
    return x;
  }
  if (stop.stop_requested()) throw Error(runtime::kCanceled);
  const img::RGB masked = CanonicalMask(f.aligned);
  std::vector<std::vector<float>> v = emb_.Embed(std::vector<const img::RGB*>{&masked});
  x.embeddings = {{"plain", std::move(f.embedding)}, {"masked", std::move(v[0])}};
  x.thumb = Thumb(f.aligned);
  return x;
}

}  // namespace tavrel::vision::face

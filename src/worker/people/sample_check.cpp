#include "worker/people/sample_check.h"

#include <algorithm>

#include "base/error.h"
#include "base/json.h"
#include "base/round.h"
#include "vision/face/analyzer.h"
#include "vision/gallery/errors.h"
#include "vision/gallery/sample.h"
#include "vision/gallery/source.h"
#include "vision/gallery/store.h"
#include "vision/guided/faces.h"
#include "vision/img/still.h"
#include "vision/samplereview/review.h"

namespace tavrel::worker {

namespace {

float Two(float v) { return base::RoundTo(v, 100.0); }

json::Json OrNull(const std::optional<float>& v) { return v ? json::Json(json::Float32(*v)) : json::Json(nullptr); }

// The extraction's reason as a verdict word; empty for an accepted face.
std::string VerdictOf(const std::string& reason) {
  if (reason == "no_face" || reason == "no_person") return "no_face";
  if (reason == "multiple_people") return "multiple_faces";
  return reason;
}

// The coverage bucket of an accepted face's head pose; none for a pose
// without one.
std::optional<std::string> BucketOfPose(const std::string& pose) {
  gallery::Sample s;
  s.type = "face";
  s.pose = pose;
  std::string bucket = samplereview::BucketOf(s);
  if (bucket.rfind("face_", 0) != 0) return std::nullopt;
  return bucket;
}

// Decides good, unlike_person or matches_other_person by the person's own
// similarity and the best other person's.
void Judge(gallery::Store& g, const std::string& person_id, const std::vector<float>& plain, CheckResult& r) {
  const gallery::Store::FaceSimilarityResult sim = g.FaceSimilarity(person_id, plain);
  const gallery::Thresholds& thr = g.thresholds();
  if (sim.enough) r.similarity = Two(sim.own);
  if (!sim.other.empty() && sim.other_similarity >= thr.face_match && (!sim.enough || sim.other_similarity > sim.own)) {
    r.verdict = "matches_other_person";
    OtherRef other{.person_id = sim.other, .name = "", .similarity = Two(sim.other_similarity)};
    try {
      other.name = g.GetPerson(sim.other).name;
    } catch (const std::exception&) {
      // A person deleted meanwhile is named by its id alone.
    }
    r.other = std::move(other);
    return;
  }
  r.verdict = sim.enough && sim.own < thr.face_reject ? "unlike_person" : "good";
}

}  // namespace

json::Json CheckResultJson(const CheckResult& r) {
  json::Json box = nullptr, other = nullptr;
  if (r.face_box) {
    box = {{"x0", json::Float32(r.face_box->x0)},
           {"y0", json::Float32(r.face_box->y0)},
           {"x1", json::Float32(r.face_box->x1)},
           {"y1", json::Float32(r.face_box->y1)}};
  }
  if (r.other) {
    other = {{"person_id", r.other->person_id},
             {"name", r.other->name},
             {"similarity", json::Float32(r.other->similarity)}};
  }
  return {{"verdict", r.verdict},
          {"quality", json::Float32(r.quality)},
          {"bucket", r.bucket ? json::Json(*r.bucket) : json::Json(nullptr)},
          {"eye_px", OrNull(r.eye_px)},
          {"face_box", std::move(box)},
          {"similarity", OrNull(r.similarity)},
          {"other", std::move(other)}};
}

void FaceGeometry(guided::FaceFinder& finder, const img::RGB& pic, CheckResult& r) {
  if (pic.w() < 1 || pic.h() < 1) return;
  std::vector<guided::Face> faces;
  try {
    faces = finder.Find(pic);
  } catch (const std::exception&) {
    return;  // the verdict stands without the geometry
  }
  const guided::Face* best = nullptr;
  for (const guided::Face& f : faces) {
    if (best == nullptr || f.quality.eye_distance > best->quality.eye_distance) best = &f;
  }
  if (best == nullptr) return;
  r.eye_px = Two(best->quality.eye_distance);
  const float w = float(pic.w()), h = float(pic.h());
  r.face_box = img::Rect{std::max(0.f, best->box.x0 / w), std::max(0.f, best->box.y0 / h),
                         std::min(1.f, best->box.x1 / w), std::min(1.f, best->box.y1 / h)};
}

CheckResult CheckSample(std::stop_token stop, gallery::Store& g, const CheckModels& m, const std::string& person_id,
                        const std::string& source, const base::Bytes& picture) {
  if (m.extractor == nullptr) throw Error(gallery::kErrNoExtractor);
  const bool upload = source == kCheckUpload;
  gallery::Extraction x;
  std::optional<img::RGB> pic;
  {
    const gallery::WithSource scope(source);
    if (upload && m.analyzer != nullptr && m.extractor == static_cast<gallery::Extractor*>(m.analyzer)) {
      // The analyser and the geometry share one decoding of the upload.
      // A picture that does not decode, or is too large, goes to Extract
      // for its own answer.
      const auto head = img::ReadStillHeader(picture);
      if (head && head->w * head->h <= vision::face::kMaxExtractPixels) {
        pic = img::FromImage(picture, vision::face::kMaxExtractPixels);
      }
      x = pic ? m.analyzer->ExtractPicture(stop, *pic) : m.analyzer->Extract(stop, "face", picture);
    } else {
      x = m.extractor->Extract(stop, "face", picture);
      if (upload && m.finder != nullptr) pic = img::FromImage(picture, vision::face::kMaxExtractPixels);
    }
  }
  CheckResult r;
  r.verdict = VerdictOf(x.reason);
  r.quality = r.verdict == "no_face" || r.verdict == "multiple_faces" ? 0.f : Two(x.quality);
  if (x.reason.empty()) r.bucket = BucketOfPose(x.pose);
  if (upload && m.finder != nullptr && pic) FaceGeometry(*m.finder, *pic, r);
  if (x.reason.empty()) {
    const auto plain = x.embeddings.find("plain");
    Judge(g, person_id, plain == x.embeddings.end() ? std::vector<float>{} : plain->second, r);
  }
  return r;
}

}  // namespace tavrel::worker

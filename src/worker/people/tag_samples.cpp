#include "worker/people/tag_samples.h"

#include "analysis/vision_setup.h"
#include "base/error.h"
#include "vision/gallery/errors.h"
#include "vision/gallery/source.h"
#include "vision/gallery/store.h"
#include "vision/img/jpeg_encode.h"
#include "vision/pose/orientation.h"
#include "vision/skeleton/carrier.h"
#include "worker/events/crop_quality.h"
#include "worker/events/event_faces.h"
#include "worker/people/body_crop.h"
#include "worker/people/skeleton_record.h"

namespace tavrel::worker {

namespace {

constexpr const char* kSource = "tag";
constexpr const char* kOrigin = "user";

void FaceSample(std::stop_token stop, const TagSampleDeps& deps, const PersonTrack& track, const std::string& person_id,
                TagSamplesResult& out) {
  const auto crop = TrackFace(deps.data_dir, track.row.snapshot, track.row.start_ms, track.row.end_ms);
  if (!crop) return out.skipped.push_back("face:no_face");
  if (const std::string why = FaceGate(stop, deps.face_extractor, crop->bytes); !why.empty()) {
    return out.skipped.push_back("face:" + why);
  }
  AddTagSample(*deps.gallery, out, person_id, "face", crop->bytes, std::nullopt);
}

// Reads the body's pose into m; leaves the keypoints empty when there is
// no pose model or the estimate fails.
void ReadPose(const TagSampleDeps& deps, const PersonTrack& track, const img::RGB& crop, const img::Rect& box,
              float picture_h, FrameMeta& m) {
  if (!deps.pose) return;
  vision::pose::Keypoints kp;
  try {
    kp = deps.pose(crop, box);
  } catch (const std::exception&) {
    return;
  }
  const bool face_missed = !track.face && box.H() >= kFaceMissedShare * picture_h;
  const vision::pose::Orientation o = vision::pose::BodyOrientationFace(
      &kp, face_missed ? vision::pose::FaceHint::kMissed : vision::pose::FaceHint::kUnknown, {});
  if (o.valid) m.facing = o.facing;
  m.yaw = o.yaw;
  m.lean = o.elevation;
  m.kp.assign(kp.begin(), kp.end());
  m.read = view::FromKeypoints(&kp);
}

}  // namespace

std::optional<gallery::Sample> AddTagSample(gallery::Store& g, TagSamplesResult& out, const std::string& person_id,
                                            const std::string& type, std::span<const uint8_t> bytes,
                                            const std::optional<gallery::GuidedLabel>& label) {
  try {
    gallery::Sample s = g.AddSample(person_id, type, bytes, kSource, kOrigin, label);
    out.samples.push_back(s);
    return s;
  } catch (const std::exception& e) {
    out.skipped.push_back(type + ":" + KindOf(e));
    return std::nullopt;
  }
}

std::vector<gallery::AddedSample> AddTagSamples(gallery::Store& g, const std::string& person_id,
                                                std::span<const gallery::NewSample> samples) {
  return g.AddSamples(person_id, samples, kSource, kOrigin);
}

gallery::Extractor* FaceGateExtractor(gallery::Extractor* configured, const analysis::Vision* vision) {
  if (configured != nullptr) return configured;
  return vision != nullptr ? vision->faces.get() : nullptr;
}

std::string FaceGate(std::stop_token stop, gallery::Extractor* extractor, std::span<const uint8_t> crop) {
  if (extractor == nullptr) return CropQuality(crop).reason;
  try {
    const gallery::WithSource source(kSource);
    return extractor->Extract(stop, "face", base::Bytes(crop.begin(), crop.end())).reason;
  } catch (const std::exception&) {
    return "unreadable";
  }
}

std::string TagSession(std::string_view event_id) {
  if (event_id.starts_with("evt_")) event_id.remove_prefix(4);
  return "tag_" + std::string(event_id);
}

TagSamplesResult TagSamples(std::stop_token stop, const TagSampleDeps& deps, const PersonTrack& track,
                            const std::string& person_id, const store::Event& displayed) {
  TagSamplesResult out;
  if (!deps.gallery) {
    const std::string kind = KindOf(Error(gallery::kErrClosed));
    for (const char* type : {"face", "body", "skeleton"}) out.skipped.push_back(std::string(type) + ":" + kind);
    return out;
  }
  FaceSample(stop, deps, track, person_id, out);

  auto body = CropBody(deps.data_dir, track);
  if (!body) {
    out.skipped.push_back("body:no_person");
    return out;
  }
  const auto& [x0, y0, x1, y1] = body->box;
  const float H = float(body->h), W = float(body->w);
  if (y1 - y0 < kMinBodyHeight) {
    out.skipped.push_back("body:too_small");
    return out;
  }
  if (y0 <= kBodyEdge || y1 >= H - kBodyEdge) {
    out.skipped.push_back("body:cropped_body");
    return out;
  }
  const auto jpeg = img::EncodeJpeg(body->crop, kBodySampleQuality);
  if (!jpeg) {
    out.skipped.push_back("body:unreadable");
    return out;
  }

  const float left = body->rect[0], top = body->rect[1];
  FrameMeta m;
  m.w = body->crop.w();
  m.h = body->crop.h();
  m.frame_w = body->w;
  m.frame_h = body->h;
  m.box = body->box;
  m.crop = {left, top, left + float(body->crop.w()), top + float(body->crop.h())};
  const img::Rect in_crop{x0 - left, y0 - top, x1 - left, y1 - top};
  const LumaSat ls = MeanLumaSat(body->crop, in_crop.x0, in_crop.y0, in_crop.x1, in_crop.y1);
  m.luma = ls.luma;
  m.sat = ls.sat;
  ReadPose(deps, track, body->crop, in_crop, H, m);
  if (deps.observe) {
    const ViewReading v = deps.observe(track.did, m.read, true, (x0 + x1) / 2 / W, (y0 + y1) / 2 / H);
    m.view = v.view;
    m.elev = v.elev;
    m.scene = v.scene;
  }

  const std::string session = TagSession(displayed.id);
  const int64_t captured = track.picture ? track.picture->ts_ms : track.start_ms;
  const auto record = SkeletonRecord(m, captured, track.did, session);
  std::optional<gallery::GuidedLabel> label;
  if (!m.facing.empty()) label = gallery::GuidedLabel{.session = session, .step = 1, .label = m.facing, .view = m.view};

  AddTagSample(*deps.gallery, out, person_id, "body", *jpeg, label);
  if (!record) {
    out.skipped.push_back("skeleton:no_keypoints");
    return out;
  }
  std::vector<uint8_t> with_record;
  try {
    with_record = skeleton::Embed(*jpeg, *record);
  } catch (const std::exception& e) {
    out.skipped.push_back("skeleton:" + KindOf(e));
    return out;
  }
  AddTagSample(*deps.gallery, out, person_id, "skeleton", with_record, label);
  return out;
}

}  // namespace tavrel::worker

#include "vision/look/enrolled.h"

#include <chrono>
#include <cmath>

#include "base/json.h"
#include "vision/img/still.h"
#include "vision/skeleton/carrier.h"
#include "vision/view/estimate.h"
#include "vision/view/prior.h"
#include "vision/xcam/gait.h"
#include "vision/xcam/shape.h"

namespace tavrel::look {
namespace {

// Seconds that fit Unix nanoseconds in 64 bits with room: the years 1678 to 2262.
constexpr int64_t kMaxSeconds = 9'000'000'000;
// The body photo shows the person with 15 % of margin on every side of a
// box scaled by 1.3.
constexpr float kInset = 0.15f / 1.3f;

std::optional<skeleton::Record> RecordOf(std::span<const uint8_t> data) {
  try {
    return skeleton::Extract(data);
  } catch (const Error&) {  // json::DecodeError is one too
    return std::nullopt;
  }
}

// A size in pixels of a box given in frame fractions; none unless finite
// and positive.
std::optional<float> Side(float fraction, int64_t frame) {
  const double v = double(fraction) * double(frame);
  if (!(v > 0) || !std::isfinite(v) || v > double(img::kMaxSide)) return std::nullopt;
  return float(v);
}

std::vector<xcam::KP> KpsOf(const std::optional<std::vector<skeleton::Point>>& pts) {
  std::vector<xcam::KP> out;
  if (pts)
    for (const auto& p : *pts) out.push_back({p.x, p.y, p.score});
  return out;
}

std::vector<float> GaitOf(const skeleton::Record& r) {
  if (!r.sequence.frames) return {};
  std::vector<xcam::PoseFrame> frames;
  for (const auto& f : *r.sequence.frames) {
    const auto w = Side(f.box.w(), r.frame.w), h = Side(f.box.h(), r.frame.h);
    if (!w || !h) continue;  // Gait would refuse the frame too; never hand it NaN
    frames.push_back({std::chrono::milliseconds(f.t_ms), KpsOf(f.keypoints), *w, *h});
  }
  return xcam::Gait(frames);
}

// The record's one look. A main box that is not finite and positive in
// pixels gives no shape (the gait alone may still carry the track).
xcam::Sample SkeletonSample(const skeleton::Record& r, const std::string& facing, int64_t at_ns) {
  xcam::Sample s;
  s.at_ns = at_ns;
  s.facing = facing;
  s.gray = r.infrared;
  s.view = r.view_angle;
  s.elev = r.elevation;
  s.scene = r.scene_elevation;
  const auto w = Side(r.box.w(), r.frame.w), h = Side(r.box.h(), r.frame.h);
  if (w && h) {
    const std::vector<xcam::KP> kps = KpsOf(r.keypoints);
    s.shape = xcam::Shape(kps, facing, *w, *h);
    s.box_h = *h;
    s.shoulder_torso = view::FromNorm(kps, *w, *h).shoulder_torso;
  }
  return s;
}

std::optional<xcam::Sample> BodySample(std::span<const uint8_t> data, const Describer& d, int64_t at_ns) {
  // FromImage reads the header first and refuses more than kMaxPixels
  // before it allocates anything for pixels.
  const auto pic = img::FromImage(data, kMaxPixels);
  if (!pic || pic->empty()) return std::nullopt;
  const float w = float(pic->w()), h = float(pic->h());
  const img::Rect box{kInset * w, kInset * h, w - kInset * w, h - kInset * h};
  Look l = d.Describe(*pic, at_ns, box);
  if (l.error != nullptr) return std::nullopt;
  return std::move(l.sample);
}

bool EndsWith(const std::string& s, std::string_view end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

std::string FacingOfLabel(const std::string& label) {
  for (const char* f : {"front", "side", "back"})
    if (EndsWith(label, f)) return f;
  return "";
}

std::optional<xcam::Track> Enrolled(const std::string& person_id, std::span<const uint8_t> data,
                                    const Describer* describer, const gallery::Sample& sample) {
  if (sample.created_at < -kMaxSeconds || sample.created_at > kMaxSeconds) return std::nullopt;
  const int64_t at_ns = sample.created_at * 1'000'000'000;
  xcam::Track t;
  t.id = sample.id;
  t.person = person_id;
  t.enrolled = true;
  t.start_ns = t.end_ns = at_ns;
  t.camera = "enrolled";
  std::string facing = sample.guided ? FacingOfLabel(sample.guided->label) : "";

  const std::optional<skeleton::Record> record = RecordOf(data);
  if (record) {
    if (!record->camera.empty()) t.camera = record->camera;
    if (facing.empty()) facing = record->view;
    t.gait = GaitOf(*record);
    if (sample.type == "skeleton") {
      xcam::Sample s = SkeletonSample(*record, facing, at_ns);
      if (s.shape.empty() && t.gait.empty()) return std::nullopt;
      t.samples.push_back(std::move(s));
      return t;
    }
  }
  if (sample.type == "body" && describer != nullptr) {
    std::optional<xcam::Sample> s = BodySample(data, *describer, at_ns);
    if (!s) return std::nullopt;
    if (!facing.empty()) s->facing = facing;
    if (sample.guided && !sample.guided->view.empty()) {
      s->view = sample.guided->view;
      s->elev = view::Centre(sample.guided->view);
    }
    t.samples.push_back(std::move(*s));
    return t;
  }
  return std::nullopt;
}

}  // namespace tavrel::look

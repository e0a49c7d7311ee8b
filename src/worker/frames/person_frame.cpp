#include "worker/frames/person_frame.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "vision/img/jpeg_encode.h"
#include "vision/pose/orientation.h"
#include "vision/view/estimate.h"

namespace tavrel::worker {
namespace {

// Samples further apart than this are two sightings, not one movement.
constexpr double kGapMs = 3000;
// A moment this close to a sample takes its box when nothing blends.
constexpr double kNearMs = 1500;
constexpr float kMinH = 48, kMinW = 8;  // smaller boxes are not read at all
constexpr float kMargin = 0.15f;        // of the box, on each side of the crop
constexpr int kCloseOverlapTenths = 3;  // of the box, covered by another person
constexpr int kFaceExpectedTenths = 3;  // of the picture high: a face should show
constexpr float kCleanH = 128;          // smaller boxes are kept only as rejects
constexpr float kDarkLuma = 35;
constexpr float kSteepScene = 55;  // from this scene elevation down, nobody looks upright
constexpr float kConfidentPoint = 0.3f;
constexpr int kJpegQuality = 90;

// The whole part of v clamped to [0, limit]; NaN counts as 0.
int64_t Whole(float v, int64_t limit) {
  if (!(v > 0)) return 0;
  if (v >= static_cast<float>(limit)) return limit;
  return static_cast<int64_t>(v);
}

double LumaAt(const LumaTerms& t, std::span<const uint8_t> pix, int64_t w, int64_t x, int64_t y) {
  return t.Of(&pix[static_cast<size_t>(3 * (y * w + x))]);
}

bool Finite(const img::Rect& r) {
  return std::isfinite(r.x0) && std::isfinite(r.y0) && std::isfinite(r.x1) && std::isfinite(r.y1);
}

// Thresholds that are fractions are compared as 10 x a against 3 x b in
// doubles, so a box covered by exactly 30 % (or exactly 0.3 of the picture
// high) falls on the side the rule says, whatever 0.3 rounds to.
bool AboveTenths(double a, double b, int tenths) { return 10 * a > tenths * b; }
bool AtLeastTenths(double a, double b, int tenths) { return 10 * a >= tenths * b; }

bool OtherClose(const img::Rect& b, float area, std::span<const img::Rect> others) {
  for (const img::Rect& r : others) {
    const float iw = std::max(0.0f, std::min(b.x1, r.x1) - std::max(b.x0, r.x0));
    const float ih = std::max(0.0f, std::min(b.y1, r.y1) - std::max(b.y0, r.y0));
    if (AboveTenths(static_cast<double>(iw) * ih, area, kCloseOverlapTenths)) return true;
  }
  return false;
}

// Pose fields of the candidate from the keypoints of the crop.
void AddPose(FrameCand& c, const vision::pose::Keypoints& kps, bool face_hint_missed) {
  const auto o = vision::pose::BodyOrientationFace(
      &kps, face_hint_missed ? vision::pose::FaceHint::kMissed : vision::pose::FaceHint::kUnknown, {});
  if (o.valid) c.m.facing = o.facing;
  c.m.yaw = o.yaw;
  // The orientation's lean: its torso foreshortening, -1 without a thigh.
  c.m.lean = o.elevation;
  c.m.kp.assign(kps.begin(), kps.end());
  double sum = 0;
  int n = 0;
  for (size_t i = 5; i < kps.size(); ++i) {
    if (!(kps[i].score >= kConfidentPoint)) continue;
    sum += kps[i].score;
    ++n;
  }
  c.pose = n > 0 ? sum / n : 0;
  c.m.read = view::FromKeypoints(&kps);
}

}  // namespace

std::optional<NormBox> BoxAtPath(std::span<const PathSample> path, int64_t ms) {
  const auto it =
      std::lower_bound(path.begin(), path.end(), ms, [](const PathSample& s, int64_t t) { return s.t_ms < t; });
  if (it != path.end() && it->t_ms == ms) return it->box;
  // In doubles: stored times may be anything, and their differences must
  // not overflow.
  auto gap = [](int64_t a, int64_t b) { return static_cast<double>(a) - static_cast<double>(b); };
  if (it == path.end() || it == path.begin() || gap(it->t_ms, std::prev(it)->t_ms) > kGapMs) {
    const PathSample* best = nullptr;
    double best_d = 0;
    if (it != path.begin()) best = &*std::prev(it), best_d = gap(ms, best->t_ms);
    if (it != path.end() && (best == nullptr || gap(it->t_ms, ms) < best_d)) best = &*it, best_d = gap(it->t_ms, ms);
    if (best == nullptr || !(best_d <= kNearMs)) return std::nullopt;
    return best->box;
  }
  const PathSample& a = *std::prev(it);
  const PathSample& b = *it;
  const double f = gap(ms, a.t_ms) / gap(b.t_ms, a.t_ms);
  return NormBox{a.box.x + (b.box.x - a.box.x) * f, a.box.y + (b.box.y - a.box.y) * f,
                 a.box.w + (b.box.w - a.box.w) * f, a.box.h + (b.box.h - a.box.h) * f};
}

img::Rect PxBox(const NormBox& b, int64_t w, int64_t h) {
  const float x = static_cast<float>(b.x), y = static_cast<float>(b.y);
  const float bw = static_cast<float>(b.w), bh = static_cast<float>(b.h);
  const float fw = static_cast<float>(w), fh = static_cast<float>(h);
  return {x * fw, y * fh, (x + bw) * fw, (y + bh) * fh};
}

double Sharpness(const img::RGB& pic, float x0, float y0, float x1, float y1) {
  const int64_t w = pic.w(), h = pic.h();
  const int64_t xs = Whole(x0, w) + 1, xe = Whole(x1, w) - 1;
  const int64_t ys = Whole(y0, h) + 1, ye = Whole(y1, h) - 1;
  if (xs >= xe || ys >= ye) return 0;
  const auto pix = pic.pix();
  const LumaTerms& terms = Luma601();
  const auto luma = [&](int64_t x, int64_t y) { return LumaAt(terms, pix, w, x, y); };
  // Each luma is computed once and used by every point next to it: the one
  // right of a point is left of the next, and the one below a point is above
  // the point two rows down. The sums see the same values in the same order.
  std::vector<double> above(static_cast<size_t>((xe - xs + 1) / 2));
  for (size_t c = 0; c < above.size(); ++c) above[c] = luma(xs + 2 * static_cast<int64_t>(c), ys - 1);
  double sum = 0, sum2 = 0;
  int64_t n = 0;
  for (int64_t y = ys; y < ye; y += 2) {
    double left = luma(xs - 1, y);
    size_t c = 0;
    for (int64_t x = xs; x < xe; x += 2, ++c) {
      const double right = luma(x + 1, y), below = luma(x, y + 1);
      const double l = 4 * luma(x, y) - left - right - above[c] - below;
      left = right;
      above[c] = below;
      sum += l;
      sum2 += l * l;
      ++n;
    }
  }
  const double mean = sum / static_cast<double>(n);
  return sum2 / static_cast<double>(n) - mean * mean;
}

PersonRead ReadPerson(const PoseEstimate& pose, const ObserveView& observe, std::string_view did, bool has_face,
                      const img::RGB& pic, int64_t ms, bool from_picture, const img::Rect& box,
                      std::span<const img::Rect> others) {
  if (!Finite(box) || pic.empty()) return {.reason = "unreadable"};
  const float x0 = box.x0, y0 = box.y0, x1 = box.x1, y1 = box.y1;
  const float w = x1 - x0, h = y1 - y0;
  if (h < kMinH || w < kMinW) return {.reason = "too_small"};
  const float mx = kMargin * w, my = kMargin * h;
  const float fw = static_cast<float>(pic.w()), fh = static_cast<float>(pic.h());
  const float left = std::trunc(std::max(0.0f, x0 - mx)), top = std::trunc(std::max(0.0f, y0 - my));
  const float right = std::min(fw, x1 + mx), bottom = std::min(fh, y1 + my);
  img::RGB crop = pic.Crop({left, top, right, bottom});
  if (crop.empty()) return {.reason = "too_small"};

  FrameCand c;
  c.ts = ms;
  c.px = (x0 + x1) / 2 / fw;
  c.py = (y0 + y1) / 2 / fh;
  c.m.w = crop.w();
  c.m.h = crop.h();
  c.m.frame_w = pic.w();
  c.m.frame_h = pic.h();
  c.m.snapshot = from_picture;
  c.m.box = {x0, y0, x1, y1};
  c.m.crop = {left, top, left + static_cast<float>(crop.w()), top + static_cast<float>(crop.h())};
  const img::Rect in_crop{x0 - left, y0 - top, x1 - left, y1 - top};
  const LumaSat ls = MeanLumaSat(crop, in_crop.x0, in_crop.y0, in_crop.x1, in_crop.y1);
  c.m.luma = ls.luma;
  c.m.sat = ls.sat;
  c.sharp = Sharpness(crop, in_crop.x0, in_crop.y0, in_crop.x1, in_crop.y1);

  std::string& reason = c.m.reason;
  if (OtherClose(box, w * h, others)) {
    reason = "other_person_close";
  } else if (h < kCleanH) {
    reason = "too_small";
  } else if (y0 <= 1 || y1 >= fh - 1) {
    reason = "cropped_body";
  } else if (c.m.luma < kDarkLuma) {
    reason = "too_dark";
  }

  if (pose && reason != "other_person_close") {
    std::optional<vision::pose::Keypoints> kps;
    try {
      kps = pose(crop, in_crop);
    } catch (const std::exception&) {
      // No keypoints: the frame can still be chosen, without a skeleton.
    }
    if (kps) AddPose(c, *kps, !has_face && AtLeastTenths(h, fh, kFaceExpectedTenths));
  }

  if (observe) {
    const ViewReading v = observe(did, c.m.read, reason.empty(), c.px, c.py);
    c.m.view = v.view;
    c.m.elev = v.elev;
    c.m.scene = v.scene;
  }
  if (reason.empty() && c.m.read.legs && !c.m.read.upright && c.m.scene < kSteepScene) reason = "not_upright";
  if (reason != "other_person_close" && reason != "cropped_body" && reason != "too_small") {
    c.m.has.push_back("body");
    if (SkeletonOK(c.m)) c.m.has.push_back("skeleton");
  }
  c.clean = reason.empty();
  auto jpeg = img::EncodeJpeg(crop, kJpegQuality);
  if (!jpeg) return {.reason = "unreadable"};
  c.jpeg = std::move(*jpeg);
  return {.cand = std::move(c)};
}

}  // namespace tavrel::worker

#include "vision/guided/analyze.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vision/face/quality.h"
#include "vision/img/jpeg_encode.h"

namespace tavrel::guided {

namespace {

// Only persons this sure count and are followed.
constexpr float kMinScore = 0.5f;
// Another person this share of the measured one's height is in the way.
constexpr float kCountShare = 0.4f;
// The crop leaves this much room around the person, for the JPEG and pose.
constexpr float kCropMargin = 0.15f;
// Head regions smaller than this hold no face the detector can read.
constexpr float kMinHeadPx = 16;
// Faces this small against the person are other people's, far behind.
constexpr float kMinEyeShare = 0.015f;
constexpr int kJpegQuality = 90;
constexpr uint8_t kMaskGrey = 128;
// Photometry samples about this many pixels at most.
constexpr int64_t kPhotometrySamples = 4000;
constexpr double kClippedLuma = 250;
constexpr float kGreySaturation = 0.04f, kDimLuma = 85;

bool Usable(const img::Rect& b) {
  return std::isfinite(b.x0) && std::isfinite(b.y0) && std::isfinite(b.x1) && std::isfinite(b.y1) && b.x1 >= b.x0 &&
         b.y1 >= b.y0;
}

bool HasNaN(const img::Rect& b) { return std::isnan(b.x0) || std::isnan(b.y0) || std::isnan(b.x1) || std::isnan(b.y1); }

img::Rect Shift(img::Rect b, float dx, float dy) { return {b.x0 - dx, b.y0 - dy, b.x1 - dx, b.y1 - dy}; }

// A near edge in whole pixels of a side of n: at least 0, cut down.
int64_t Near(float v, int64_t n) { return int64_t(std::clamp(double(v), 0.0, double(n))); }

FaceObs FaceObsOf(Face& f, const EmbedFn& embed) {
  FaceObs o;
  const vision::face::Quality& q = f.quality;
  o.yaw = q.yaw;
  o.pitch = q.pitch;
  o.eye_distance = q.eye_distance;
  o.sharpness = q.sharpness;
  o.brightness = q.brightness;
  o.score = q.score;
  o.reason = q.reason;
  if (embed && !f.aligned.empty()) {
    // Only the aligned face stays alive for the lazy embedding.
    auto aligned = std::make_shared<const img::RGB>(std::move(f.aligned));
    o.embed = [embed, aligned] { return embed(*aligned); };
  }
  return o;
}

}  // namespace

std::vector<Seen> Vision::People(const Shot& shot) const {
  std::vector<Seen> out;
  if (!shot.sd || shot.sd->w() == 0 || shot.sd->h() == 0) return out;
  const img::RGB& sd = *shot.sd;
  const float w = float(sd.w()), h = float(sd.h());
  const size_t n = std::min(shot.persons.size(), kMaxShotPersons);
  for (size_t i = 0; i < n; ++i) {
    const Person& p = shot.persons[i];
    if (!(p.score >= kMinScore) || !Usable(p.box)) continue;
    Seen s;
    s.det = int(i);
    s.track_id = p.track_id;
    s.box = {p.box.x0 / w, p.box.y0 / h, p.box.x1 / w, p.box.y1 / h};
    s.score = p.score;
    if (auto sig = SignatureOf(sd, p.box)) s.sig = std::make_shared<const Signature>(*sig);
    s.person_id = p.person_id;
    out.push_back(std::move(s));
  }
  return out;
}

FrameObs Vision::ObserveFor(const std::vector<Seen>& seen, const Shot& shot, int pick, bool probe, bool face,
                            bool pose) const {
  FrameObs obs;
  obs.at_ms = shot.at_ms;
  obs.seen = seen;
  if (pick < 0 || size_t(pick) >= seen.size() || !shot.sd || shot.sd->w() == 0 || shot.sd->h() == 0) return obs;
  const int det = seen[size_t(pick)].det;
  if (det < 0 || size_t(det) >= std::min(shot.persons.size(), kMaxShotPersons)) return obs;
  Measure(obs, shot, size_t(det), probe || face, pose && !probe);
  obs.probe = probe;
  obs.target = !probe;
  return obs;
}

void Vision::Measure(FrameObs& obs, const Shot& shot, size_t det, bool want_face, bool want_pose) const {
  const img::RGB& sd = *shot.sd;
  const Person& me = shot.persons[det];
  if (!Usable(me.box)) return;
  const size_t n = std::min(shot.persons.size(), kMaxShotPersons);

  int persons = 1;
  bool touching = false;
  const img::Rect wide = me.box.Expand(kContactMargin);
  for (size_t j = 0; j < n; ++j) {
    const Person& o = shot.persons[j];
    if (j == det || !(o.score >= kMinScore) || !Usable(o.box) || !(o.box.H() >= kCountShare * me.box.H())) continue;
    ++persons;
    touching = touching || Overlaps(o.box, wide);
  }

  // The source picture: HD when the shot has one of non-zero size.
  const img::NV12* hd = shot.hd && shot.hd->w() > 0 && shot.hd->h() > 0 ? shot.hd.get() : nullptr;
  const int64_t src_w = hd ? hd->w() : sd.w(), src_h = hd ? hd->h() : sd.h();
  const float sx = float(src_w) / float(sd.w()), sy = float(src_h) / float(sd.h());
  const img::Rect scaled = me.box.Scale(sx, sy);
  const float h = scaled.H();
  const img::Rect cut = scaled.Expand(kCropMargin).Clip(src_w, src_h);
  img::RGB crop = hd ? hd->CropRGB(cut) : sd.Crop(cut);
  if (crop.empty()) return;

  const float off_x = float(Near(cut.x0, src_w)), off_y = float(Near(cut.y0, src_h));
  const img::Rect in_crop = Shift(scaled, off_x, off_y);
  std::vector<img::Rect> others;
  others.reserve(n);
  for (size_t j = 0; j < n; ++j) {
    if (j != det && Usable(shot.persons[j].box))
      others.push_back(Shift(shot.persons[j].box.Scale(sx, sy), off_x, off_y));
  }
  const int64_t masked = MaskOthers(crop, others, in_crop);

  obs.persons = persons;
  obs.touching = touching;
  obs.track_id = me.track_id;
  obs.det = int(det);
  obs.box = {me.box.x0 / float(sd.w()), me.box.y0 / float(sd.h()), me.box.x1 / float(sd.w()),
             me.box.y1 / float(sd.h())};
  obs.box_px = h;
  obs.frame_w = int(src_w);
  obs.frame_h = int(src_h);
  obs.crop = {off_x / float(src_w), off_y / float(src_h), (off_x + float(crop.w())) / float(src_w),
              (off_y + float(crop.h())) / float(src_h)};
  obs.box_in_crop = in_crop;
  obs.masked = int(std::min<int64_t>(masked, std::numeric_limits<int>::max()));

  const Photometry ph = PhotometryOf(crop, in_crop);
  obs.luma = ph.luma;
  obs.clipped = ph.clipped;
  obs.lighting = LightingOf(ph);

  if (want_face && faces) {
    const img::Rect head = vision::face::HeadRegion(in_crop).Clip(crop.w(), crop.h());
    if (head.W() >= kMinHeadPx && head.H() >= kMinHeadPx) {
      std::vector<Face> found;
      try {
        found = faces->Find(crop.Crop(head));
      } catch (const std::exception&) {
        found.clear();  // a failing finder is a frame without a face
      }
      Face* best = nullptr;
      for (Face& f : found) {
        const float e = f.quality.eye_distance;
        if (!(e >= kMinEyeShare * h)) continue;
        if (best == nullptr || e > best->quality.eye_distance) best = &f;
      }
      if (best) obs.face = FaceObsOf(*best, embed);
    }
  }
  if (want_pose && pose) {
    try {
      obs.pose = pose->Estimate(crop, in_crop);
    } catch (const std::exception&) {
      obs.pose.reset();
    }
  }
  // Only the crop stays alive for the lazy JPEG.
  auto shared = std::make_shared<const img::RGB>(std::move(crop));
  obs.jpeg = [shared]() -> Jpeg {
    std::optional<base::Bytes> b = img::EncodeJpeg(*shared, kJpegQuality);
    if (!b) return nullptr;
    return std::make_shared<const std::vector<uint8_t>>(std::move(*b));
  };
}

int64_t MaskOthers(img::RGB& crop, const std::vector<img::Rect>& others, img::Rect self) {
  const int64_t w = crop.w(), h = crop.h();
  uint8_t* px = crop.mutable_pix().data();
  int64_t changed = 0;
  for (const img::Rect& b : others) {
    if (HasNaN(b)) continue;
    const int64_t x0 = Near(b.x0, w), y0 = Near(b.y0, h);
    const int64_t x1 = int64_t(std::ceil(std::clamp(double(b.x1), 0.0, double(w))));
    const int64_t y1 = int64_t(std::ceil(std::clamp(double(b.y1), 0.0, double(h))));
    for (int64_t i = y0; i < y1; ++i) {
      const double cy = double(i) + 0.5;
      const bool row_in = cy >= self.y0 && cy <= self.y1;
      uint8_t* row = px + i * w * 3;
      for (int64_t j = x0; j < x1; ++j) {
        const double cx = double(j) + 0.5;
        if (row_in && cx >= self.x0 && cx <= self.x1) continue;
        uint8_t* p = row + j * 3;
        if (p[0] == kMaskGrey && p[1] == kMaskGrey && p[2] == kMaskGrey) continue;
        p[0] = p[1] = p[2] = kMaskGrey;
        ++changed;
      }
    }
  }
  return changed;
}

Photometry PhotometryOf(const img::RGB& pic, img::Rect box) {
  Photometry out;
  if (HasNaN(box)) return out;
  const int64_t x0 = Near(box.x0, pic.w()), y0 = Near(box.y0, pic.h());
  const int64_t x1 = Near(box.x1, pic.w()), y1 = Near(box.y1, pic.h());
  if (x1 <= x0 || y1 <= y0) return out;
  // n = area / 4000 rounded half up; a step s with s * s >= n.
  int64_t n = ((x1 - x0) * (y1 - y0) + kPhotometrySamples / 2) / kPhotometrySamples;
  if (n < 2) n = 1;
  int64_t s = 1;
  while (s * s < n) ++s;
  double luma = 0, sat = 0;
  int64_t clipped = 0, count = 0;
  const uint8_t* px = pic.pix().data();
  for (int64_t y = y0; y < y1; y += s) {
    const uint8_t* row = px + y * pic.w() * 3;
    for (int64_t x = x0; x < x1; x += s) {
      const uint8_t* p = row + x * 3;
      const double l = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
      luma += l;
      if (l >= kClippedLuma) ++clipped;
      const int mx = std::max({p[0], p[1], p[2]}), mn = std::min({p[0], p[1], p[2]});
      if (mx > 0) sat += double(mx - mn) / mx;
      ++count;
    }
  }
  out.luma = float(luma / double(count));
  out.clipped = float(double(clipped) / double(count));
  out.saturation = float(sat / double(count));
  return out;
}

std::string_view LightingOf(const Photometry& p) {
  if (p.saturation < kGreySaturation) return "infrared";
  if (p.luma < kDimLuma) return "dim";
  return "day";
}

}  // namespace tavrel::guided

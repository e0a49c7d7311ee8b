#include "worker/people/sample_thumbs.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "vision/gallery/store.h"
#include "vision/img/jpeg_encode.h"
#include "vision/samplereview/review.h"
#include "vision/skeleton/carrier.h"
#include "vision/skeleton/geometry.h"

namespace tavrel::worker {
namespace {

// Shoulders, hips, the torso's sides, left arm, right arm, left leg, right
// leg, then the face (nose to eyes, eyes to ears), in drawing order.
constexpr std::array<std::pair<int, int>, 16> kSkeletonBones = {{{5, 6},
                                                                 {11, 12},
                                                                 {5, 11},
                                                                 {6, 12},
                                                                 {5, 7},
                                                                 {7, 9},
                                                                 {6, 8},
                                                                 {8, 10},
                                                                 {11, 13},
                                                                 {13, 15},
                                                                 {12, 14},
                                                                 {14, 16},
                                                                 {0, 1},
                                                                 {0, 2},
                                                                 {1, 3},
                                                                 {2, 4}}};
constexpr int kBoneWidth = 2;
constexpr int kJointRadius = 3;
// A sample picture is cut with a margin around the person: the person's
// box is 3/26..23/26 of it on both axes.
constexpr float kBoxFrom = 0.115384616f;
constexpr float kBoxTo = 0.88461536f;

// A coordinate far outside any picture would overflow the int conversion.
int PixelOf(float v) { return int(std::clamp(v + 0.5f, -1e6f, 1e6f)); }

}  // namespace

void Dot(img::RGB& pic, int r, float x, float y, Colour c) {
  if (!std::isfinite(x) || !std::isfinite(y)) return;
  const int cx = PixelOf(x), cy = PixelOf(y);
  const std::span<uint8_t> pix = pic.mutable_pix();
  for (int v = -r; v <= r; ++v) {
    for (int u = -r; u <= r; ++u) {
      if (u * u + v * v > r * r) continue;
      const int64_t px = int64_t(cx) + u, py = int64_t(cy) + v;
      if (px < 0 || py < 0 || px >= pic.w() || py >= pic.h()) continue;
      const size_t at = size_t(py * pic.w() + px) * 3;
      pix[at] = c.r;
      pix[at + 1] = c.g;
      pix[at + 2] = c.b;
    }
  }
}

void Line(img::RGB& pic, int width, float x0, float y0, float x1, float y1, Colour c) {
  const float dx = x1 - x0, dy = y1 - y0;
  if (!std::isfinite(dx) || !std::isfinite(dy)) return;
  // A bone longer than any picture is a broken estimate: bound the steps.
  const int n = int(std::min(std::max(std::abs(dx), std::abs(dy)), 1e5f)) + 1;
  for (int i = 0; i <= n; ++i) {
    const float t = float(i) / float(n);
    Dot(pic, width / 2, x0 + t * dx, y0 + t * dy, c);
  }
}

void DrawSkeleton(img::RGB& pic, const vision::pose::Keypoints& joints, float scale) {
  for (const auto& [a, b] : kSkeletonBones) {
    const auto &p = joints[size_t(a)], &q = joints[size_t(b)];
    if (p.score >= kMinJointScore && q.score >= kMinJointScore) {
      Line(pic, kBoneWidth, p.x * scale, p.y * scale, q.x * scale, q.y * scale, kBoneColour);
    }
  }
  for (const auto& j : joints) {
    if (j.score >= kMinJointScore) Dot(pic, kJointRadius, j.x * scale, j.y * scale, kJointColour);
  }
}

std::optional<base::Bytes> RenderSampleThumb(img::ByteView picture, const PoseEstimate& estimate) {
  const auto header = img::ReadStillHeader(picture);
  if (!header || header->w < 1 || header->h < 1) return std::nullopt;
  const float scale = std::min(1.0f, float(kThumbSide) / float(std::max(header->w, header->h)));
  const int64_t tw = std::max<int64_t>(1, int64_t(float(header->w) * scale));
  const int64_t th = std::max<int64_t>(1, int64_t(float(header->h) * scale));
  // The estimate needs the whole picture; a plain thumbnail only libjpeg's
  // nearest scale above it, a fraction of the decoding.
  std::optional<img::RGB> full = estimate ? img::FromImage(picture, kMaxSamplePixels)
                                          : img::FromImageNear(picture, kMaxSamplePixels, std::max(tw, th));
  if (!full || full->w() < 1 || full->h() < 1) return std::nullopt;
  std::optional<vision::pose::Keypoints> joints;
  if (estimate) {
    const float w = float(full->w()), h = float(full->h());
    try {
      joints = estimate(*full, img::Rect{kBoxFrom * w, kBoxFrom * h, kBoxTo * w, kBoxTo * h});
    } catch (const std::exception&) {
      // A failed estimate leaves the thumbnail plain.
    }
  }
  img::RGB thumb = full->w() == tw && full->h() == th ? std::move(*full) : full->Resize(tw, th);
  if (joints) DrawSkeleton(thumb, *joints, scale);
  return img::EncodeJpeg(thumb, kThumbQuality);
}

std::optional<base::Bytes> SampleThumbs::Original(const std::string& id) {
  const auto g = gallery_ ? gallery_() : nullptr;
  if (!g) return std::nullopt;
  try {
    base::Bytes bytes = g->Original(id);
    if (bytes.empty()) return std::nullopt;
    return bytes;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<base::Bytes> SampleThumbs::MadeSampleThumb(const gallery::Sample& s) {
  if (auto hit = thumbs_.Get(s.id)) return hit;
  const auto original = Original(s.id);
  if (!original) return std::nullopt;
  PoseEstimate estimate;
  if (s.type == "skeleton" && pose_) {
    bool has_record = true;
    try {
      (void)skeleton::Extract(*original);
    } catch (const std::exception&) {
      has_record = false;
    }
    if (!has_record) estimate = pose_();
  }
  auto thumb = RenderSampleThumb(*original, estimate);
  if (thumb) thumbs_.Put(s.id, s.person_id, *thumb);
  return thumb;
}

std::shared_ptr<const SampleThumbs::Skeleton> SampleThumbs::SkeletonEntry(const gallery::Sample& s) {
  if (s.type != "skeleton") return nullptr;
  if (auto hit = records_.Get(s.id)) return *hit;
  const auto original = Original(s.id);
  if (!original) return nullptr;
  std::shared_ptr<const Skeleton> entry;
  try {
    skeleton::Record record = skeleton::Extract(*original);
    std::string overlay = samplereview::OverlayJson(skeleton::OverlayOf(record));
    entry = std::make_shared<const Skeleton>(Skeleton{std::move(record), std::move(overlay)});
  } catch (const std::exception&) {
    // No usable record: remembered, so the picture is not read again.
  }
  records_.Put(s.id, s.person_id, entry);
  return entry;
}

std::shared_ptr<const skeleton::Record> SampleThumbs::SkeletonOf(const gallery::Sample& s) {
  auto entry = SkeletonEntry(s);
  return entry ? std::shared_ptr<const skeleton::Record>(entry, &entry->record) : nullptr;
}

std::shared_ptr<const std::string> SampleThumbs::OverlayJsonOf(const gallery::Sample& s) {
  auto entry = SkeletonEntry(s);
  return entry ? std::shared_ptr<const std::string>(entry, &entry->overlay_json) : nullptr;
}

void SampleThumbs::Forget(const std::string& sample_id) {
  const auto same = [&](const std::string& id, const std::string&) { return id == sample_id; };
  thumbs_.DropIf(same);
  records_.DropIf(same);
}

void SampleThumbs::ForgetPerson(const std::string& person_id) {
  const auto theirs = [&](const std::string&, const std::string& person) { return person == person_id; };
  thumbs_.DropIf(theirs);
  records_.DropIf(theirs);
}

}  // namespace tavrel::worker

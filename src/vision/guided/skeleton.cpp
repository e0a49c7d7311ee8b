#include "vision/guided/skeleton.h"

#include <algorithm>
#include <cmath>

#include "base/round.h"
#include "vision/guided/coverage.h"
#include "vision/skeleton/geometry.h"

namespace tavrel::guided {

namespace {

using namespace vision::pose;

// A joint counts as seen for the record at this score, and the legs must
// be sure enough for the feet to be in the picture.
constexpr float kJointSeen = 0.3f;
constexpr float kLegSeen = 0.4f;
constexpr float kEdge = 0.01f;
// Open sequences are few (one per accepted skeleton candidate for 0.8 s);
// the caps only bound a caller that sends frames far faster than the pacing.
constexpr size_t kMaxSequence = 2 * kMaxTrail;
constexpr size_t kMaxOpen = 32;

}  // namespace

SkeletonCheck CheckSkeleton(const Keypoints* kps, img::Rect box, std::string_view bucket, float lean) {
  if (kps == nullptr) return {0, hint::kBodyHidden, 0};
  const Keypoints& k = *kps;
  // Written so that NaN coordinates and scores fail every test.
  const bool inside = box.y0 > kEdge && box.y1 < 1 - kEdge && box.x0 > kEdge && box.x1 < 1 - kEdge;
  bool legs = true;
  for (size_t i : {kLeftKnee, kRightKnee, kLeftAnkle, kRightAnkle}) legs = legs && k[i].score >= kLegSeen;
  if (!inside || !legs) return {0, "full_body", 0};
  int joints = 0;
  float sum = 0;
  for (size_t i = kLeftShoulder; i <= kRightAnkle; ++i) {
    if (k[i].score >= kJointSeen) {
      ++joints;
      sum += k[i].score;
    }
  }
  if (joints < 8) return {joints, hint::kBodyHidden, 0};
  const float mean = sum / float(joints);
  if (!(mean >= 0.5f)) return {joints, hint::kHoldStill, 0};
  // A front skeleton must stand upright facing the camera.
  if (bucket == "skeleton_front" && !(lean >= 0 && lean <= 15)) return {joints, "full_body", 0};
  return {joints, {}, mean};
}

float TorsoScore(const Keypoints& k) {
  return (k[kLeftShoulder].score + k[kRightShoulder].score + k[kLeftHip].score + k[kRightHip].score) / 4;
}

img::Rect SkelBox(img::Rect b) {
  return {skeleton::Round3(b.x0), skeleton::Round3(b.y0), skeleton::Round3(b.x1), skeleton::Round3(b.y1)};
}

img::Rect BodyBox(const Keypoints& kps, img::Rect in_crop) {
  if (in_crop.W() > 0 && in_crop.H() > 0) return in_crop;
  bool any = false;
  img::Rect b;
  for (const Keypoint& p : kps) {
    if (!(p.score >= kJointSeen) || !std::isfinite(p.x) || !std::isfinite(p.y)) continue;
    if (!any) {
      b = {p.x, p.y, p.x, p.y};
      any = true;
    }
    b = {std::min(b.x0, p.x), std::min(b.y0, p.y), std::max(b.x1, p.x), std::max(b.y1, p.y)};
  }
  if (!any || !(b.W() > 0) || !(b.H() > 0)) return {0, 0, 1, 1};
  return b;
}

std::array<skeleton::Point, kKeypointCount> NormalisedPoints(const Keypoints& kps, img::Rect body) {
  std::array<skeleton::Point, kKeypointCount> in, out;
  for (size_t i = 0; i < kKeypointCount; ++i) in[i] = {kps[i].x, kps[i].y, kps[i].score};
  skeleton::NormalizeInto(in, body.x0, body.y0, body.x1, body.y1, out);
  return out;
}

namespace {

skeleton::Box BoxOf(img::Rect r) { return {r.x0, r.y0, r.x1, r.y1}; }

std::vector<skeleton::Point> PointList(const std::array<skeleton::Point, kKeypointCount>& kp) {
  return {kp.begin(), kp.end()};
}

}  // namespace

skeleton::Record WithSequence(const skeleton::Record& rec, int64_t captured_at, const SeqBuf* seq) {
  skeleton::Record out = rec;
  out.sequence.fps = 0;
  out.sequence.frames.emplace();
  if (seq == nullptr || seq->frames.empty()) return out;
  for (const TrailFrame& f : seq->frames) {
    out.sequence.frames->push_back({f.at - captured_at, BoxOf(f.box), PointList(f.kp), f.yaw});
  }
  const auto& fr = seq->frames;
  const int64_t span = fr.back().at - fr.front().at;
  if (fr.size() >= 2 && span > 0)
    out.sequence.fps = base::RoundTo(float(double(fr.size() - 1) / (double(span) / 1000)), 10);
  return out;
}

std::string_view SkeletonView(std::string_view bucket) {
  if (bucket == "skeleton_back") return "back";
  if (bucket == "skeleton_side") return "side";
  return "front";
}

void Coverage::PushTrail(const Orientation& o, const FrameObs& obs) {
  TrailFrame f;
  f.at = obs.at_ms;
  f.box = SkelBox(obs.box);
  f.kp = NormalisedPoints(*obs.pose, BodyBox(*obs.pose, obs.box_in_crop));
  if (o.valid) f.yaw = base::RoundTo(o.yaw, 10);
  auto& trail = st_.trail;
  // Strictly younger than the trail's span; frames from a time that went
  // back are older than everything and go too.
  std::erase_if(trail, [&](const TrailFrame& t) { return !(obs.at_ms - t.at < kTrailMs) || t.at > obs.at_ms; });
  if (trail.size() >= kMaxTrail) trail.erase(trail.begin());
  trail.push_back(f);
  std::erase_if(st_.open, [&](const std::shared_ptr<SeqBuf>& b) {
    if (obs.at_ms > b->until) return true;  // complete
    if ((b->frames.empty() || obs.at_ms > b->frames.back().at) && b->frames.size() < kMaxSequence) {
      b->frames.push_back(f);
    }
    return false;
  });
}

bool Coverage::OfferSkeleton(size_t row, std::string_view facing, int joints, float score, const FrameObs& obs,
                             const Orientation& o) {
  if (!Wants(row, obs.at_ms, score)) return false;
  skeleton::Record r;
  r.format = std::string(skeleton::kFormat);
  r.layout = std::string(skeleton::kLayout);
  r.view = std::string(SkeletonView(kSteps[row].key));
  r.facing = std::string(facing);
  r.captured_at_ms = obs.at_ms;
  r.frame = {obs.frame_w, obs.frame_h};
  r.crop = BoxOf(SkelBox(obs.crop));
  r.box = BoxOf(SkelBox(obs.box));
  r.lighting = obs.lighting;
  r.infrared = obs.lighting == "infrared";
  r.luma = base::RoundTo(obs.luma, 10);
  r.body_yaw = base::RoundTo(o.yaw, 10);
  r.lean = base::RoundTo(o.elevation, 10);
  r.score = skeleton::Round3(score);
  r.joints_seen = joints;
  r.keypoints = PointList(NormalisedPoints(*obs.pose, BodyBox(*obs.pose, obs.box_in_crop)));

  auto buf = std::make_shared<SeqBuf>();
  buf->until = obs.at_ms + kSequenceAfterMs;
  for (const TrailFrame& t : st_.trail) {
    if (obs.at_ms - t.at <= kTrailMs) buf->frames.push_back(t);
  }
  if (st_.open.size() >= kMaxOpen) st_.open.erase(st_.open.begin());
  st_.open.push_back(buf);

  Cand c;
  c.rec = std::move(r);
  c.seq = std::move(buf);
  return Keep(row, score, facing, obs, std::move(c));
}

}  // namespace tavrel::guided

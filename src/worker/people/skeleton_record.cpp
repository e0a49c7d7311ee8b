#include "worker/people/skeleton_record.h"

#include <string>

#include "base/round.h"
#include "vision/skeleton/geometry.h"

namespace tavrel::worker {

namespace {

float Round1(float x) { return base::RoundTo(x, 10); }

// x by the frame width, y by its height, each rounded to 3 decimals.
skeleton::Box FrameBox(const std::array<float, 4>& b, int64_t fw, int64_t fh) {
  const float w = float(fw), h = float(fh);
  return {skeleton::Round3(b[0] / w), skeleton::Round3(b[1] / h), skeleton::Round3(b[2] / w),
          skeleton::Round3(b[3] / h)};
}

}  // namespace

std::optional<skeleton::Record> SkeletonRecord(const FrameMeta& m, int64_t captured_at_ms, std::string_view camera,
                                               std::string_view session, const Walk* walk) {
  // SkeletonOK also promises 17 keypoints and at least 8 joints seen.
  if (!SkeletonOK(m) || m.frame_w <= 0 || m.frame_h <= 0) return std::nullopt;
  int64_t joints = 0;
  double sum = 0;
  for (size_t i = 5; i < m.kp.size(); ++i) {
    if (!(m.kp[i].score >= kJointSeenScore)) continue;
    ++joints;
    sum += m.kp[i].score;
  }
  skeleton::Record r;
  r.format = std::string(skeleton::kFormat);
  r.layout = std::string(skeleton::kLayout);
  r.view = std::string(FacingGroup(m.facing));
  r.facing = m.facing;
  r.camera = std::string(camera);
  r.session = std::string(session);
  r.captured_at_ms = captured_at_ms;
  r.frame = {m.frame_w, m.frame_h};
  r.crop = FrameBox(m.crop, m.frame_w, m.frame_h);
  r.box = FrameBox(m.box, m.frame_w, m.frame_h);
  r.lighting = m.sat < kInfraredSat ? "infrared" : m.luma < kDimLuma ? "dim" : "day";
  r.infrared = r.lighting == "infrared";
  r.luma = Round1(m.luma);
  r.body_yaw = Round1(m.yaw);
  r.lean = Round1(m.lean);
  r.score = skeleton::Round3(float(sum / double(joints)));
  r.joints_seen = joints;
  std::vector<skeleton::Point> points;
  points.reserve(m.kp.size());
  for (const auto& k : m.kp) points.push_back({k.x, k.y, k.score});
  // The keypoints are in crop pixels: so is the box, less the crop's origin.
  r.keypoints = skeleton::Normalize(points, m.box[0] - m.crop[0], m.box[1] - m.crop[1], m.box[2] - m.crop[0],
                                    m.box[3] - m.crop[1]);
  r.sequence.fps = walk != nullptr ? walk->fps : 0;
  r.sequence.frames.emplace();
  if (walk != nullptr) {
    for (const auto& f : walk->frames) r.sequence.frames->push_back({f.ts_ms - captured_at_ms, f.box, f.kp, f.yaw});
  }
  r.view_angle = m.view;
  r.elevation = Round1(m.elev);
  r.scene_elevation = Round1(m.scene);
  return r;
}

}  // namespace tavrel::worker

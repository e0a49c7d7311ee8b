#include "vision/pipeline/look_sampling.h"

#include <chrono>

namespace tavrel::vision::pipeline {
namespace {

constexpr int64_t kFirstEveryNs = 1'000'000'000;
// Gait needs a walking sequence; fewer frames never make one.
constexpr size_t kMinGaitFrames = 6;

}  // namespace

LookDue Due(TrackState::Look& l, int64_t now_ns, bool settled, double pose_rate) {
  if (l.every_ns == 0) l.every_ns = kFirstEveryNs;
  if (now_ns - l.last_ns >= l.every_ns) return LookDue::kFull;
  if (settled || !(pose_rate > 0)) return LookDue::kNone;
  // Truncated to whole nanoseconds: 200 ms at the default rate of 5.
  const auto pose_every_ns = int64_t(1e9 / pose_rate);
  return now_ns - l.last_pose_ns >= pose_every_ns ? LookDue::kPose : LookDue::kNone;
}

void AddSample(TrackState::Look& l, xcam::Sample s) {
  l.samples.push_back(std::move(s));
  if (l.samples.size() <= kMaxLookSamples) return;
  size_t kept = 0, kept_sent = 0;
  for (size_t i = 0; i < l.samples.size(); ++i) {
    if (i % 2 != 0 && i < l.sent) continue;
    if (i < l.sent) ++kept_sent;
    if (kept != i) l.samples[kept] = std::move(l.samples[i]);
    ++kept;
  }
  l.samples.resize(kept);
  l.sent = kept_sent;
  l.every_ns *= 2;
}

void AddPose(TrackState::Look& l, xcam::PoseFrame f) {
  if (l.poses.size() >= kMaxPoseFrames) l.poses.erase(l.poses.begin(), l.poses.end() - (kMaxPoseFrames - 1));
  l.poses.push_back(std::move(f));
}

NewLooks TakeNewLooks(TrackState::Look& l) {
  NewLooks n;
  if (l.sent >= l.samples.size()) return n;
  n.samples.assign(l.samples.begin() + ptrdiff_t(l.sent), l.samples.end());
  l.sent = l.samples.size();
  if (l.poses.size() >= kMinGaitFrames) n.gait = xcam::Gait(l.poses);
  return n;
}

NewLooks TakeLastLooks(TrackState::Look& l) {
  NewLooks n = TakeNewLooks(l);
  // With new samples the gait was just computed over the same frames.
  if (n.samples.empty() && l.poses.size() >= kMinGaitFrames) n.gait = xcam::Gait(l.poses);
  return n;
}

}  // namespace tavrel::vision::pipeline

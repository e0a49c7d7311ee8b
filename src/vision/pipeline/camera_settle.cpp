// The movement, body and parked tests of the tracking stage: whether a
// person may start, whether a vehicle has settled, and the ageing of the
// camera's parked boxes. Boxes here are normalised unless said otherwise;
// times are frame times.
#include <algorithm>
#include <numeric>

#include "vision/pipeline/camera.h"

namespace tavrel::vision::pipeline {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSettleNs = 10'000'000'000;  // a vehicle parks, a person stays unmoved
constexpr int64_t kLookCapNs = 1'000'000'000;  // the longest gap that ages parked boxes
constexpr int64_t kBodyEveryNs = 200'000'000;
constexpr int64_t kRecentNs = 120'000'000'000;  // a visit's exit box moves a new person at once

}  // namespace

img::Rect Camera::Norm(const Box& nb) { return img::Rect{nb.x0, nb.y0, nb.x1, nb.y1}; }

void Camera::Stillness(TrackState& st, int64_t now_ns, const img::Rect& nb, const track::Track& t) {
  TrackState::Settle& s = st.settle;
  const float iou = nb.IoU(s.anchor);
  const bool parked = s.still || s.silent;
  const bool moved = s.anchor_at_ns == 0 || iou < (parked ? 0.5f : 0.7f);
  if (moved) {
    if (parked) parked_->Forget(s.anchor);
    s.anchor = nb;
    s.anchor_at_ns = now_ns;
    s.still = s.silent = false;
    return;
  }
  if (s.still || now_ns - s.anchor_at_ns < kSettleNs) return;
  s.still = true;
  parked_->Remember(s.anchor);
  if (st.life.started) EndReport(st, now_ns, t);
}

void Camera::EndReport(TrackState& st, int64_t now_ns, const track::Track& t) {
  Observation o = Observed(kind::kTrackEnded, now_ns, t.id, st.life.cls);
  o.label = st.life.label;
  o.duration_s = double(now_ns / kMs - t.first_seen_ms) / 1000.0;
  o.path = std::move(st.life.path);
  st.life.path.clear();
  st.life.started = false;
  st.settle.silent = true;
  p_.Emit(std::move(o));
}

void Camera::LookParked(const std::vector<img::Rect>& vehicles, int64_t now_ns) {
  const int64_t d = last_look_ns_ == 0 ? kLookCapNs : std::min(now_ns - last_look_ns_, kLookCapNs);
  last_look_ns_ = now_ns;
  if (parked_->Len() > 0) parked_->Look(vehicles, std::max<int64_t>(d, 0));
}

bool Camera::PersonMoved(TrackState& st, int64_t now_ns, const img::Rect& nb) {
  TrackState::Settle& s = st.settle;
  if (s.moved || p_.cfg.report_still_people) return s.moved = true;
  const bool jump = !s.has_prev || nb.IoU(s.prev) < 0.3f;
  s.prev = nb;
  s.has_prev = true;
  if (s.first_at_ns != 0 && !jump) {
    const bool shift = nb.IoU(s.first) < 0.7f && Shifted(s.first, nb);
    if (!shift || p_.settle.PhantomsFor(cfg_.id)->On(now_ns, nb)) {
      s.move_run = 0;
    } else {
      ++s.move_run;
    }
    s.moved = s.move_run >= 2;
    s.unmoved = s.move_run < 2 && now_ns - s.first_at_ns >= kSettleNs;
    if (s.unmoved) p_.settle.PhantomsFor(cfg_.id)->Remember(now_ns, s.first);
    return s.moved;
  }
  if (s.first_at_ns == 0) s.first_at_ns = now_ns;
  s.first = nb;
  s.move_run = 0;
  s.moved = RecentPerson(now_ns, nb);
  return s.moved;
}

bool Camera::HasBody(TrackState& st, int64_t now_ns, const img::Rect& px, const Analysed& f) {
  TrackState::Settle& s = st.settle;
  if (s.body || !p_.cfg.pose || p_.cfg.report_still_people || p_.degrade.Level() >= 2) return true;
  if (s.body_try_ns != 0 && now_ns - s.body_try_ns < kBodyEveryNs) return false;
  s.body_try_ns = now_ns;
  pose::Keypoints kp;
  try {
    kp = EstimatePose(px, f);
  } catch (const std::exception&) {
    return false;  // counted by the stage; tried again after 200 ms
  }
  const float sum =
      std::accumulate(kp.begin(), kp.end(), 0.0f, [](float a, const pose::Keypoint& k) { return a + k.score; });
  // A score that is not a number is no body.
  s.body = sum / float(kp.size()) >= p_.cfg.person_body;
  return s.body;
}

bool Camera::RecentPerson(int64_t now_ns, const img::Rect& nb) const {
  // A snapshot: no set lock is held here, and the board's lock only for
  // the copy.
  const std::vector<Visit> visits = p_.visits.Snapshot();
  return std::any_of(visits.begin(), visits.end(), [&](const Visit& v) {
    return v.cam == cfg_.id && (v.live || now_ns - v.end_ns <= kRecentNs) && Norm(v.exit).IoU(nb) >= 0.3f;
  });
}

}  // namespace tavrel::vision::pipeline

// A camera's snapshots of its live tracks and its wish for HD pictures.
#include <algorithm>

#include "vision/pipeline/camera.h"
#include "vision/pipeline/snapshot.h"

namespace tavrel::vision::pipeline {
namespace {

// How long each HD probe wants HD.
constexpr int64_t kHDProbeNs = 3'000'000'000;

}  // namespace

void Camera::MaybeSnapshot(TrackState& st, int64_t now_ns, const Box& nb, const Analysed& f, const track::Track& t) {
  float q = FrameQuality(st.face.frame_q, nb, t.score);
  NV12Ptr hd;
  if (!SnapshotDue(
          st.snap, q, now_ns, [&] { return HDPicture(f.frame); }, &hd))
    return;
  Observation o = Observed(kind::kTrackSnapshot, now_ns, t.id, st.life.cls);
  o.box = nb;
  o.score = t.score;
  o.quality = q;
  o.frame = f.pic;
  o.frame_hd = std::move(hd);
  p_.Emit(std::move(o));
}

bool Camera::WantsHDPicture(int64_t now_ns) const {
  return cfg_.hd_demand && (Watched() || YoungTrackWantsHD(tracks_, now_ns));
}

void Camera::UpdateHD(int64_t now_ns) {
  // Faces are read from HD while some started person is not settled.
  bool faces = cfg_.hd_demand && p_.cfg.faces && std::any_of(tracks_.begin(), tracks_.end(), [](const auto& kv) {
                 const TrackState& st = kv.second;
                 return st.person() && st.life.started && !st.life.lost && !st.face.settled;
               });
  hd_->SetWanted(faces || WantsHDPicture(now_ns) || Probing(now_ns), now_ns);
}

bool Camera::Probing(int64_t now_ns) {
  // While tracing, HD is also asked for a few seconds every HDProbe, busy or
  // idle, so that the trace shows what an HD stream costs and how soon its
  // pictures come.
  const int64_t every = p_.cfg.hd_probe.count();
  if (every <= 0 || !p_.cfg.faces || !cfg_.hd_demand) return false;
  if (now_ns - probe_at_ns_ > every) probe_at_ns_ = now_ns;
  return now_ns - probe_at_ns_ < kHDProbeNs;
}

}  // namespace tavrel::vision::pipeline

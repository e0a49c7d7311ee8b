// A camera's snapshots of its live tracks and its wish for HD pictures.
#include <algorithm>

#include "vision/pipeline/camera.h"
#include "vision/pipeline/snapshot.h"

namespace tavrel::vision::pipeline {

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
  hd_->SetWanted(faces || WantsHDPicture(now_ns), now_ns);
}

}  // namespace tavrel::vision::pipeline

// A camera's snapshots of its live tracks and its wish for HD pictures.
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

void Camera::UpdateHD(int64_t now_ns) { hd_->SetWanted(WantsHDPicture(now_ns), now_ns); }

}  // namespace tavrel::vision::pipeline

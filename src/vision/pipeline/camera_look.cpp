// The look stage of the people stage: full appearance samples and pose
// frames of each person track through the installed look describer, on HD
// crops when HD is there.
#include "vision/pipeline/camera.h"
#include "vision/pipeline/hd_crop.h"
#include "vision/pipeline/look_describer.h"
#include "vision/pipeline/look_sampling.h"

namespace tavrel::vision::pipeline {
namespace {

constexpr int64_t kMs = 1'000'000;
// The HD crop takes some room around the person, as the face stage does.
constexpr float kLookMargin = 0.15f;

}  // namespace

void Camera::Look(TrackState& st, const track::Track& t, const Box&, const Analysed& f, int64_t now_ns) {
  const LookDescriber* d = p_.cfg.look.get();
  if (d == nullptr || !p_.cfg.look_on || !p_.cfg.look_on()) return;
  if (p_.degrade.Level() > 0) return;
  TrackState::Look& l = st.look;
  const bool settled = st.face.settled;
  const LookDue due = Due(l, now_ns, settled, p_.cfg.look_pose_rate);
  if (due == LookDue::kNone) return;
  if (!p_.look_tokens.Take(p_.clock.NowNs())) return;

  const img::Rect& box = t.box;
  const int64_t w = f.pic->w(), h = f.pic->h();
  const img::RGB* pic = f.pic.get();
  img::Rect at = box;
  HDCropResult hd;
  if (std::optional<HDFrame> near = hd_->FrameNear(f.frame.received_ms * kMs, cfg_.hd_max_skew)) {
    hd = HDCrop(w, h, box.Expand(kLookMargin).Clip(w, h), *near->yuv);
    if (hd.crop.w() > 0 && hd.crop.h() > 0) {
      pic = &hd.crop;
      at = img::Rect{box.x0 * hd.sx - hd.hd_box.x0, box.y0 * hd.sy - hd.hd_box.y0, box.x1 * hd.sx - hd.hd_box.x0,
                     box.y1 * hd.sy - hd.hd_box.y0};
    }
  }

  const int64_t t0 = p_.clock.NowNs();
  std::vector<xcam::KP> kps;
  if (due == LookDue::kPose) {
    kps = d->Keypoints(*pic, at);
  } else {
    // A failed attempt waits its spacing too: a box too small now is
    // likely too small a frame later.
    l.last_ns = now_ns;
    look::Look got = d->Describe(*pic, now_ns, at);
    kps = std::move(got.keypoints);
    if (got.error == nullptr) {
      if (w > 0 && h > 0) {
        const img::Point c = box.Center();
        got.sample.px = float(c.x / double(w));
        got.sample.py = float(c.y / double(h));
      }
      AddSample(l, std::move(got.sample));
    }
  }
  l.last_pose_ns = now_ns;
  if (!kps.empty() && !settled) {
    AddPose(l, xcam::PoseFrame{
                   .t = Nanos(now_ns - st.life.started_at_ns), .kp = std::move(kps), .box_w = at.W(), .box_h = at.H()});
  }
  p_.stages.look.Record(Nanos(p_.clock.NowNs() - t0), 1);
}

}  // namespace tavrel::vision::pipeline

// The gesture stage of the people stage: raised hands held at a gesture
// check-in point; and the pose runs it shares with the body test.
#include <chrono>
#include <cmath>

#include "vision/pipeline/camera.h"
#include "vision/pipeline/faces.h"
#include "vision/pipeline/hd_crop.h"
#include "vision/pose/crop.h"
#include "vision/pose/hand_raised.h"

namespace tavrel::vision::pipeline {
namespace {

constexpr int64_t kMs = 1'000'000;

}  // namespace

void Camera::Gesture(TrackState& st, const track::Track& t, const Box& nb, const Analysed& f, int64_t now_ns) {
  if (!p_.cfg.pose || !cfg_.gesture) return;
  TrackState::Gesture& g = st.gesture;
  // 1 s / PoseRate, truncated to whole nanoseconds.
  const auto every = int64_t(1e9 / p_.cfg.pose_rate);
  if (now_ns - g.last_pose_ns < every) return;
  if (p_.degrade.Level() >= 2) {
    g.hold = gesture::Hold{};
    return;
  }
  const identify::Result& r = st.face.reported;
  GestureQuery q;
  q.track_id = t.id;
  q.identified = !r.person_id.empty();
  q.person_id = r.person_id;
  q.groups = r.groups;
  q.foot_x = (nb.x0 + nb.x1) / 2;
  q.foot_y = nb.y1;
  const GesturePlan plan = cfg_.gesture(q);
  if (!plan.want) {
    g.hold = gesture::Hold{};
    return;
  }
  g.last_pose_ns = now_ns;
  pose::Keypoints kp;
  try {
    kp = EstimatePose(t.box, f);
  } catch (const std::exception&) {
    return;  // counted by the stage; the hold keeps its state
  }
  g.hold.hold = std::chrono::duration_cast<std::chrono::milliseconds>(plan.hold);
  if (!g.hold.Update(now_ns / kMs, pose::HandRaised(kp))) return;
  Observation o = Observed(kind::kGesture, now_ns);
  o.track_id = t.id;
  o.box = nb;
  o.identity = IdentityOf(r);
  o.gesture = GestureInfo{g.hold.Since() * kMs};
  Emit(std::move(o));
}

pose::Keypoints Camera::EstimatePose(const img::Rect& box, const Analysed& f) {
  const int64_t t0 = p_.clock.NowNs();
  struct Count {
    Camera& c;
    int64_t t0;
    ~Count() {
      c.p_.stages.pose.Record(Nanos(c.p_.clock.NowNs() - t0), 1);
      c.pose_runs_.fetch_add(1);
    }
  } count{*this, t0};
  const img::RGB* pic = f.pic.get();
  img::Rect b = box;
  img::RGB crop;
  if (NV12Ptr hd = HDPicture(f.frame)) {
    // The model's whole input window, read from HD.
    const img::Affine m = pose::Transform(box);
    const img::Point a = m.Apply(0, 0), z = m.Apply(pose::kInputWidth, pose::kInputHeight);
    HDCropResult c = HDCrop(pic->w(), pic->h(), img::Rect{float(a.x), float(a.y), float(z.x), float(z.y)}, *hd);
    if (c.crop.w() > 0 && c.crop.h() > 0) {
      // The crop starts at the whole pixel its box starts in.
      const float ox = std::floor(c.hd_box.x0), oy = std::floor(c.hd_box.y0);
      b = img::Rect{box.x0 * c.sx - ox, box.y0 * c.sy - oy, box.x1 * c.sx - ox, box.y1 * c.sy - oy};
      crop = std::move(c.crop);
      pic = &crop;
    }
  }
  const base::Deadline deadline =
      base::Deadline::In(std::chrono::duration_cast<base::Millis>(p_.cfg.budgets.timeout), stop_.get_token(), p_.clock);
  return p_.cfg.pose->Estimate(deadline, *pic, b);
}

}  // namespace tavrel::vision::pipeline

#include "vision/look/describer.h"

#include <cmath>

#include "vision/look/errors.h"
#include "vision/pose/estimator.h"
#include "vision/pose/orientation.h"
#include "vision/reid/embedder.h"
#include "vision/view/estimate.h"
#include "vision/xcam/colours.h"
#include "vision/xcam/shape.h"

namespace tavrel::look {

Look Describer::Describe(const img::RGB& pic, int64_t at_ns, const img::Rect& box) const {
  Look l;
  l.sample.at_ns = at_ns;
  // A NaN or infinite box height would make a sample no writer can store.
  l.sample.box_h = std::isfinite(box.H()) ? box.H() : 0;
  // The negated tests also refuse NaN sides.
  if (!(box.H() >= kMinHeight) || !(box.W() >= kMinWidth)) {
    l.error = &kErrTooSmall;
    return l;
  }
  xcam::Sample& s = l.sample;
  if (reid != nullptr) {
    try {
      s.deep = reid->Embed(pic, box);
    } catch (const Error&) {
      // The vector stays empty; the other features still describe the person.
    }
  }
  if (pose != nullptr) {
    try {
      const vision::pose::Keypoints kps = pose->Estimate(pic, box);
      const vision::pose::Orientation o = vision::pose::BodyOrientation(&kps);
      s.facing = xcam::FacingOf(o);
      s.colour = xcam::Colours(pic, kps);
      l.keypoints = xcam::NormKeypoints(kps, box);
      s.shape = xcam::Shape(l.keypoints, s.facing, box.W(), box.H());
      s.read = view::FromKeypoints(&kps);
      s.shoulder_torso = s.read.shoulder_torso;
    } catch (const Error&) {
      // No pose: no facing, colour, shape or keypoints.
    }
  }
  s.gray = Gray(pic, box);
  if (s.deep.empty() && s.colour.empty() && s.shape.empty()) l.error = &kErrNoFeature;
  return l;
}

std::vector<xcam::KP> Describer::Keypoints(const img::RGB& pic, const img::Rect& box) const {
  if (pose == nullptr) throw Error(kErrNoPoseModel);
  return xcam::NormKeypoints(pose->Estimate(pic, box), box);
}

}  // namespace tavrel::look

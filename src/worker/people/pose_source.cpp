#include "worker/people/pose_source.h"

#include "analysis/vision_setup.h"

namespace tavrel::worker {

PoseSource VisionPoseSource(std::function<analysis::Vision*()> vision) {
  return [vision = std::move(vision)]() -> PoseEstimate {
    analysis::Vision* v = vision ? vision() : nullptr;
    if (v == nullptr || !v->pose) return {};
    vision::pose::Estimator* pose = v->pose.get();
    return [pose](const img::RGB& pic, const img::Rect& box) { return pose->Estimate(pic, box); };
  };
}

}  // namespace tavrel::worker

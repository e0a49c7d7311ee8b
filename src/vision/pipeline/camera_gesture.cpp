// The gesture stage of the people stage: raised hands held at a gesture
// check-in point.
#include "vision/pipeline/camera.h"

namespace tavrel::vision::pipeline {

// Hook: nothing yet.
void Camera::Gesture(TrackState&, const track::Track&, const Box&, const Analysed&, int64_t) {}

}  // namespace tavrel::vision::pipeline

// The look stage of the people stage: appearance samples for
// re-identification.
#include "vision/pipeline/camera.h"

namespace tavrel::vision::pipeline {

// Hook: nothing yet.
void Camera::Look(TrackState&, const track::Track&, const Box&, const Analysed&, int64_t) {}

}  // namespace tavrel::vision::pipeline

// The worker's pose source: the pose estimator of the loaded vision as the
// readers of person crops (the samples of a tagged picture, the frames of
// event clips) are given it.
#pragma once

#include <functional>

#include "worker/people/person_reading.h"

namespace tavrel::analysis {
class Vision;
}

namespace tavrel::worker {

// Gives the estimator, or an empty function when vision or its pose model
// is not loaded. The worker holds one; tests replace it before use.
using PoseSource = std::function<PoseEstimate()>;

// The source over the vision that vision() gives at each call (null: none).
PoseSource VisionPoseSource(std::function<analysis::Vision*()> vision);

}  // namespace tavrel::worker

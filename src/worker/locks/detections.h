// A lock made from a detection: the detection named by an input's
// from_detection is looked up in the capture's own detections and then in
// those of the camera's day and night reference pictures, and the input is
// completed from it. Pure: the sources come in as functions.
#pragma once

#include <functional>
#include <vector>

#include "analysis/reference.h"
#include "locks/definition.h"

namespace tavrel::worker {

inline constexpr char kMsgDetectorFailed[] = "the detector could not look at the reference picture";

// One place detections are read from; throws when the detector fails.
using DetectionSource = std::function<analysis::RefDetections()>;

// Finds input.from_detection in the sources, in order (the first item of
// that id), and completes the input: the detection's box as the shape when
// there is none, its class (also over a given one), kind "object" and the
// class as the name when absent; from_detection is removed. Throws the
// LockError 503 analysis_failed when a source fails before the id is
// found, 409 unknown_detection when no source has it.
void CompleteFromDetection(locks::LockInput& input, const std::vector<DetectionSource>& sources);

}  // namespace tavrel::worker

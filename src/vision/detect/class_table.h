// The detector's COCO class table: which COCO classes it tracks and in
// which group. Built at compile time from the shared COCO lists; read-only.
#pragma once

#include <array>
#include <optional>

#include "base/coco.h"
#include "vision/detect/object.h"

namespace tavrel::vision::detect {

inline constexpr int kCocoClasses = static_cast<int>(base::kCocoNames.size());

// The group of a tracked COCO index (person, vehicle, animal); nullopt for
// the classes Detect ignores and for indices out of range.
std::optional<Class> TrackedGroup(int coco);

// The 16 tracked COCO indices, ascending: the only classes Detect scores.
const std::array<int, 16>& TrackedIndices();

// The group DetectAll reports: the tracked group unless it is animal; every
// other index (animals included) is object.
Class AllGroup(int coco);

}  // namespace tavrel::vision::detect

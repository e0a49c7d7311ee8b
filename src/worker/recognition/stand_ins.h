// What recognition hands the analysis and the engine of features that are
// not built yet: each does nothing (or admits everything) until its own
// feature replaces it.
//   ZoneTrack: track reports reach no restricted zone (the zone watcher).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "analysis/engine.h"
#include "vision/pipeline/config.h"

namespace tavrel::worker {

inline void ZoneTrack(const analysis::TrackPath& /*path*/) {}

}  // namespace tavrel::worker

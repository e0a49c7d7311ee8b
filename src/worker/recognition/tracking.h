// A camera's tracking settings as its analysis takes them: whether it is
// analysed for tracks, people, vehicles, the effective animal classes, the
// sensitivity and the regions of its tracking zones. The worker's tracking
// service hands the analysis these (recording what it took); the animal
// hand-over reads them too.
//
// Any thread; never throws.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "analysis/pipeline_sink.h"
#include "store/store.h"

namespace tavrel::worker {

// The settings of a stored text (the default document when empty), read
// leniently, with the camera's animal classes joined with what automations
// need there and every readable zone with its region (none for a zone
// without include shapes). Found is false, and the settings empty, when the
// text does not decode (not an object, or a member read here of the wrong
// type).
std::pair<analysis::Tracking, bool> TrackingOf(store::Store& s, const std::string& did, std::string_view text);

// TrackingOf the camera's stored text; not found when the camera is
// unknown or the store fails.
std::pair<analysis::Tracking, bool> AnalysisTracking(store::Store& s, const std::string& did);

}  // namespace tavrel::worker

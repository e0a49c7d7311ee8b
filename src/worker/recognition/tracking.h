// A camera's tracking settings as its analysis takes them: whether it is
// analysed for tracks, people, vehicles, the effective animal classes and
// the sensitivity. The analysis service calls it each time it sets a
// camera up; its zones are not handed over yet (an empty list).
//
// Any thread; never throws.
#pragma once

#include <string>
#include <utility>

#include "analysis/pipeline_sink.h"
#include "store/store.h"

namespace tavrel::worker {

// The camera's stored settings (the default document when it stored none)
// with its animal classes joined with what automations need there. Found
// is false, and the settings empty, when the camera is unknown, the store
// fails, or the stored text does not decode (not an object, or a member
// read here of the wrong type).
std::pair<analysis::Tracking, bool> AnalysisTracking(store::Store& s, const std::string& did);

}  // namespace tavrel::worker

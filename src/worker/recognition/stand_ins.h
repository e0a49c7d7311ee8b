// What recognition hands the analysis and the engine of features that are
// not built yet: each does nothing (or admits everything) until its own
// feature replaces it.
//   OnGesture, GestureQuery: no gesture check-ins (check-in rules).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "analysis/engine.h"
#include "vision/pipeline/config.h"

namespace tavrel::worker {

inline void OnGesture(const analysis::GestureEvent& /*gesture*/) {}
inline vision::pipeline::GesturePlan GestureQuery(const std::string& /*did*/,
                                                  const vision::pipeline::GestureQuery& /*query*/) {
  return {};
}

}  // namespace tavrel::worker

// The analysis block of the hub's status (GET /v1/status).
#pragma once

#include <string>

#include "base/json.h"

namespace tavrel::analysis {
class Service;
}

namespace tavrel::worker {

// The running service's status object; without one {"state":
// "unavailable", "reason": why}, why being the reason the vision set-up
// was refused, or "disabled" when none was recorded.
json::Json AnalysisStatus(const analysis::Service* service, const std::string& why);

}  // namespace tavrel::worker

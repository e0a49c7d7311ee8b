#include "worker/events/analysis_status.h"

#include "analysis/service.h"

namespace tavrel::worker {

json::Json AnalysisStatus(const analysis::Service* service, const std::string& why) {
  if (service != nullptr) return service->Status();
  return {{"state", "unavailable"}, {"reason", why.empty() ? std::string("disabled") : why}};
}

}  // namespace tavrel::worker

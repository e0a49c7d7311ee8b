#include "worker/people/gallery_error.h"

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "httpserver/reply.h"
#include "vision/gallery/errors.h"

namespace tavrel::worker {

void GalleryError(httpserver::ResponseWriter& w, std::string_view area, std::string_view noun, const std::exception& e,
                  std::string_view reason) {
  using httpserver::WriteError;
  const std::string what(noun);
  if (IsSentinel(e, gallery::kErrJobRunning)) {
    // A wrapped job-running error has lost its id; the code still tells
    // the caller to wait.
    const auto* running = dynamic_cast<const gallery::JobRunningError*>(&e);
    json::Json extra = json::Json::object();
    if (running != nullptr) extra["job_id"] = running->job_id();
    WriteError(w, 409, "job_running", "an enrollment job is already queued or running for this person", extra);
  } else if (IsSentinel(e, gallery::kErrNotFound)) {
    WriteError(w, 404, "not_found", "no such " + what);
  } else if (IsSentinel(e, gallery::kErrConsentRequired)) {
    WriteError(w, 422, "consent_required", "the person's consent is required");
  } else if (IsSentinel(e, gallery::kErrExists)) {
    WriteError(w, 409, "name_taken", "a group with this name exists");
  } else if (IsSentinel(e, gallery::kErrTooLarge)) {
    WriteError(w, 413, "too_large", "sample too large");
  } else if (IsSentinel(e, gallery::kErrNoExtractor)) {
    WriteError(w, 503, "analysis_unavailable", "recognition models are not loaded on this mini PC",
               {{"reason", std::string(reason)}});
  } else if (IsSentinel(e, gallery::kErrFamilyProtected)) {
    WriteError(w, 409, "protected", "the family group cannot be deleted");
  } else if (IsSentinel(e, gallery::kErrNotConflict)) {
    WriteError(w, 409, "not_conflict", "the sample is not in conflict");
  } else if (IsSentinel(e, gallery::kErrInvalid)) {
    WriteError(w, 422, "invalid_request", "invalid " + what);
  } else {
    httpserver::InternalError(w, area, e);
  }
}

}  // namespace tavrel::worker

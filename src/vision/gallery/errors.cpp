#include "vision/gallery/errors.h"

namespace tavrel::gallery {

Error Invalid(std::string_view what) { return Error::Detailed(kErrInvalid, std::string(": ") + std::string(what)); }

JobRunningError::JobRunningError(std::string job_id)
    : Error(Error::Detailed(kErrJobRunning, ": " + job_id)), job_id_(std::move(job_id)) {}

JobError::JobError(std::string code) : Error("gallery: job failed: " + code), code_(std::move(code)) {}

}  // namespace tavrel::gallery

// The one translation of gallery failures into API replies, used by every
// handler that calls the gallery (people, samples, groups, enrolments, event
// faces and tags), so each condition answers the same everywhere.
//
// Any thread; writes exactly one reply.
#pragma once

#include <exception>
#include <string_view>

#include "httpserver/response.h"

namespace tavrel::worker {

// Answers the failed gallery call, testing in this order (an error matches
// when it is, or wraps, the condition):
//   job running       409 job_running "an enrollment job is already queued or running for this person", job_id
//   not found         404 not_found "no such <noun>"
//   consent required  422 consent_required "the person's consent is required"
//   already exists    409 name_taken "a group with this name exists"
//   sample too large  413 too_large "sample too large"
//   no extractor      503 analysis_unavailable "recognition models are not loaded on this mini PC", reason
//   family protected  409 protected "the family group cannot be deleted"
//   not in conflict   409 not_conflict "the sample is not in conflict"
//   invalid argument  422 invalid_request "invalid <noun>"
//   anything else     500 internal, logged with where = area (never the text)
// reason: why recognition is unavailable (the vision set-up's refusal).
void GalleryError(httpserver::ResponseWriter& w, std::string_view area, std::string_view noun, const std::exception& e,
                  std::string_view reason);

}  // namespace tavrel::worker

// The gallery's fixed conditions. Callers test them with Error::Is (also
// when wrapped, as "gallery: invalid argument: name"), never by text; the
// worker maps them to its API replies.
#pragma once

#include <string>

#include "base/error.h"

namespace tavrel::gallery {

// Passed unchanged through DbErr.
inline constexpr Sentinel kErrNotFound{"gallery: not found"};
inline constexpr Sentinel kErrConsentRequired{"gallery: consent required"};
inline constexpr Sentinel kErrWrongKey{"gallery: wrong key"};
inline constexpr Sentinel kErrJobRunning{"gallery: job already running"};
inline constexpr Sentinel kErrExists{"gallery: already exists"};
inline constexpr Sentinel kErrTooLarge{"gallery: sample too large"};
inline constexpr Sentinel kErrNoExtractor{"gallery: no extractor configured"};
inline constexpr Sentinel kErrInvalid{"gallery: invalid argument"};
inline constexpr Sentinel kErrNotConflict{"gallery: sample is not in conflict"};
inline constexpr Sentinel kErrClosed{"gallery: store closed"};
inline constexpr Sentinel kErrFamilyProtected{"gallery: the family group cannot be deleted"};
// Turned into "gallery: database error" by DbErr like any other failure.
inline constexpr Sentinel kErrDecrypt{"gallery: stored data cannot be decrypted"};
inline constexpr Sentinel kErrJobGone{"gallery: job no longer exists"};
inline constexpr Sentinel kErrClosing{"gallery: store is closing"};
// Wait ended by its caller's stop before the job ended.
inline constexpr Sentinel kErrWaitCanceled{"gallery: wait canceled"};

// kErrInvalid with the argument's name: "gallery: invalid argument: <what>".
Error Invalid(std::string_view what);

// A job of the same person or kind is already queued or running. Tests as
// kErrJobRunning; its text names the job ("gallery: job already running:
// job_...").
class JobRunningError : public Error {
 public:
  explicit JobRunningError(std::string job_id);
  const std::string& job_id() const noexcept { return job_id_; }

 private:
  std::string job_id_;
};

// A job item's failure with the code the job ends with ("extract_failed",
// "storage_error"): "gallery: job failed: <code>".
class JobError : public Error {
 public:
  explicit JobError(std::string code);
  const std::string& code() const noexcept { return code_; }

 private:
  std::string code_;
};

}  // namespace tavrel::gallery

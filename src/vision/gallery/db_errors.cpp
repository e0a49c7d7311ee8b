#include "vision/gallery/db_errors.h"

#include "vision/gallery/errors.h"

namespace tavrel::gallery {

Error DbErr(const std::exception& e) {
  static constexpr const Sentinel* kPassed[] = {
      &kErrNotFound,    &kErrConsentRequired, &kErrWrongKey,    &kErrJobRunning, &kErrExists,         &kErrTooLarge,
      &kErrNoExtractor, &kErrInvalid,         &kErrNotConflict, &kErrClosed,     &kErrFamilyProtected};
  if (const auto* err = dynamic_cast<const Error*>(&e)) {
    for (const Sentinel* s : kPassed) {
      if (err->Is(*s)) return *err;
    }
  }
  return Error("gallery: database error");
}

}  // namespace tavrel::gallery

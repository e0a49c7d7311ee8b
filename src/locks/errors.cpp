#include "locks/errors.h"

namespace tavrel::locks {

LockError Invalid(std::string message) { return LockError(422, "invalid_request", std::move(message)); }

LockError InvalidShape(std::string message) { return LockError(422, "invalid_shape", std::move(message)); }

}  // namespace tavrel::locks

#include "portmap/context.h"

#include "portmap/errors.h"

namespace tavrel::portmap {

Ctx Ctx::WithTimeout(Clock::duration d) const { return Ctx(stop_, Clamp(Clock::now() + d)); }

Ctx::Clock::time_point Ctx::Clamp(Clock::time_point t) const {
  return deadline_ && *deadline_ < t ? *deadline_ : t;
}

bool Ctx::Done() const { return stop_.stop_requested() || (deadline_ && Clock::now() >= *deadline_); }

void Ctx::Check() const {
  if (Done()) Throw();
}

void Ctx::Throw() const {
  if (stop_.stop_requested()) throw Error(kCanceled);
  throw Error(kDeadlineExceeded);
}

}  // namespace tavrel::portmap

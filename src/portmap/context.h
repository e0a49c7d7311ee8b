// The stop signal handed down to every network exchange of this package:
// base::Deadline, a stop token plus an optional deadline. Either ends the
// exchange; which one decides the error (kCanceled or kDeadlineExceeded).
#pragma once

#include "base/cancel.h"

namespace tavrel::portmap {

using Ctx = base::Deadline;

// Throws the error of a passed ctx; no-op while it runs.
void CheckCtx(const Ctx& ctx);
// The error that ends a passed ctx: kCanceled when stopped, else
// kDeadlineExceeded.
[[noreturn]] void ThrowCtx(const Ctx& ctx);

}  // namespace tavrel::portmap

#include "portmap/context.h"

#include "portmap/errors.h"

namespace tavrel::portmap {

void CheckCtx(const Ctx& ctx) {
  if (ctx.Passed()) ThrowCtx(ctx);
}

void ThrowCtx(const Ctx& ctx) {
  if (ctx.stop().stop_requested()) throw Error(kCanceled);
  throw Error(kDeadlineExceeded);
}

}  // namespace tavrel::portmap

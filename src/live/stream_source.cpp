#include "live/stream_source.h"

#include "live/errors.h"

namespace tavrel::live {

std::string StreamErrorCode(const std::exception& e) {
  if (const auto* se = dynamic_cast<const StreamError*>(&e); se && !se->code().empty()) return se->code();
  if (IsSentinel(e, kErrCodecsNotMatched)) return "codecs";
  return "camera_offline";
}

}  // namespace tavrel::live

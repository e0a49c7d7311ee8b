#include "live/stream_source.h"

#include "codec/parameter_sets.h"
#include "live/errors.h"

namespace tavrel::live {

std::string StreamErrorCode(const std::exception& e) {
  if (const auto* se = dynamic_cast<const StreamError*>(&e); se && !se->code().empty()) return se->code();
  if (IsSentinel(e, kErrCodecsNotMatched)) return "codecs";
  return "camera_offline";
}

std::pair<int, int> FrameSize(const Frame& frame) {
  if (!frame.data) return {0, 0};
  const auto codec = frame.codec == "H264" ? codec::Codec::kH264 : codec::Codec::kH265;
  if (frame.codec != "H264" && frame.codec != "H265") return {0, 0};
  const auto size = codec::AccessUnitPictureSize(codec, *frame.data);
  return size ? std::pair{int(size->width), int(size->height)} : std::pair{0, 0};
}

}  // namespace tavrel::live

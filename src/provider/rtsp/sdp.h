// The session descriptions (RFC 4566) that RTSP cameras answer DESCRIBE
// with, as far as the client needs them: each media's kind, control URL and
// codecs (payload type, name, clock rate, channels, format parameters).
// Outside bytes: ParseSdp throws tavrel::Error ("rtsp: bad SDP: ...") on
// text it cannot read and caps the number of medias and codecs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::provider::rtsp {

inline constexpr size_t kMaxSdpMedias = 16;
inline constexpr size_t kMaxSdpCodecs = 32;

struct SdpCodec {
  uint8_t payload_type = 0;
  std::string name;  // upper case: "H264", "H265", "PCMA", ...
  uint32_t clock_rate = 0;
  uint16_t channels = 0;
  std::string fmtp;  // the a=fmtp parameters of this payload type
};

struct SdpMedia {
  std::string kind;  // "video", "audio", "application", ...
  std::string control;  // a=control, as written (may be relative)
  std::vector<SdpCodec> codecs;  // in the order of the m= line
};

struct Sdp {
  std::string control;  // session-level a=control
  std::vector<SdpMedia> medias;
};

Sdp ParseSdp(std::string_view text);

// The URL of a media's control attribute against the session's base URL:
// absolute URLs as they are, "*" or empty as the base, anything else
// appended to the base with one "/".
std::string ResolveControl(std::string_view base, std::string_view control);

}  // namespace tavrel::provider::rtsp

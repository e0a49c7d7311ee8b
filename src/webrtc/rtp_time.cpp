#include "webrtc/rtp_time.h"

namespace tavrel::webrtc {

uint64_t NtpFromUnixMs(int64_t unix_ms) {
  constexpr uint64_t kUnixToNtpSeconds = 2'208'988'800u;
  uint64_t ms = static_cast<uint64_t>(unix_ms);
  uint64_t seconds = ms / 1000 + kUnixToNtpSeconds;
  uint64_t fraction = ((ms % 1000) << 32) / 1000;
  return seconds << 32 | fraction;
}

}  // namespace tavrel::webrtc

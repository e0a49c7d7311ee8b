// NTP timestamps as RTCP carries them (RFC 3550 section 4).
#pragma once

#include <cstdint>

namespace tavrel::webrtc {

// 32.32 fixed-point seconds since 1900 for a Unix time in milliseconds.
uint64_t NtpFromUnixMs(int64_t unix_ms);

// The middle 32 bits (16.16 seconds) that LSR and DLSR use.
inline uint32_t CompactNtp(uint64_t ntp) { return static_cast<uint32_t>(ntp >> 16); }

}  // namespace tavrel::webrtc

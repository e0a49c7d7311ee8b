// The request/answer routine shared by PCP and NAT-PMP: one request sent up
// to three times over UDP, with answer windows of 250 ms, 500 ms and 1 s.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "base/encoding.h"
#include "portmap/addr.h"
#include "portmap/context.h"

namespace tavrel::portmap {

// Accepts or ignores one received datagram.
using AnswerFilter = std::function<bool(std::span<const uint8_t>)>;

// Sends `request` to router:port and returns the first answer the filter
// accepts, exactly as received. No accepted answer in the three windows, or
// a closed port, throws kUnsupported ("... (no answer)", "... (port closed)");
// a finished ctx throws its error; socket errors throw as they are.
base::Bytes Exchange(const Ctx& ctx, const Address& router, uint16_t port, std::span<const uint8_t> request,
                     const AnswerFilter& accept);

// Big-endian reads and writes of the wire formats.
inline uint16_t Get16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
inline uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}
inline void Put16(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
inline void Put32(std::span<uint8_t> b, size_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v >> 16));
  Put16(b, at + 2, static_cast<uint16_t>(v));
}

}  // namespace tavrel::portmap

// Little-endian fields of TUTK datagrams, and the sizes every part of the
// transport agrees on.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavrel::tutk {

using Bytes = std::vector<uint8_t>;

// The common header every datagram starts with.
inline constexpr size_t kHeaderSize = 16;
// Session data starts after the header and the 12 bytes of the session
// identifier that follow it.
inline constexpr size_t kSessionDataOffset = 28;
// The receive task's one buffer; the camera sends nothing longer.
inline constexpr size_t kMaxDatagram = 1200;
// The largest frame a camera may announce or build up.
inline constexpr size_t kMaxFrame = 4 << 20;

inline uint16_t Get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
inline uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
inline void Put16(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(std::span<uint8_t> b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Copies as much of src[from, from+n) as src holds to dst[at..].
inline void CopyAvailable(std::span<uint8_t> dst, size_t at, std::span<const uint8_t> src, size_t from, size_t n) {
  if (from >= src.size()) return;
  const size_t take = std::min(n, src.size() - from);
  std::copy_n(src.begin() + from, take, dst.begin() + at);
}

}  // namespace tavrel::tutk

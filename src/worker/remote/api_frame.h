// The binary frames of a session's "api" data channel (both directions):
// version 1, a flags byte (1 marks the last frame of a body), the request
// id with its length byte (1 to 64), a big-endian 32-bit sequence number
// (a body's frames count from 1) and the body bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::worker {

inline constexpr size_t kApiFrameMax = 16'384;
inline constexpr size_t kApiIdMax = 64;
// Body bytes per frame: a frame with a 64-byte id is then exactly 16384
// bytes.
inline constexpr size_t kApiFrameChunk = kApiFrameMax - 7 - kApiIdMax;

struct ApiFrame {
  std::string id;
  uint32_t seq = 0;
  bool last = false;
  std::span<const uint8_t> body;  // points into the parsed bytes
};

// Reads one frame; none for anything that breaks the form (another
// version, flags other than 0 or 1, an id of 0 or more than 64 bytes, fewer
// than 8 or more than 16384 bytes, a frame shorter than its id).
std::optional<ApiFrame> ParseAPIBinary(std::span<const uint8_t> data);

// Appends one frame; the id must be 1 to 64 bytes and the body at most
// what fits in kApiFrameMax.
void AppendAPIBinary(std::vector<uint8_t>& out, std::string_view id, uint32_t seq, bool last,
                     std::span<const uint8_t> body);

}  // namespace tavrel::worker

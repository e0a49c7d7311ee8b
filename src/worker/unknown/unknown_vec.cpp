#include "worker/unknown/unknown_vec.h"

#include <bit>
#include <cstdint>
#include <limits>

#include "base/encoding.h"

namespace tavrel::worker {

static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

std::string EncodeVec(std::span<const float> vec) {
  base::Bytes bytes(vec.size() * 4);
  for (size_t i = 0; i < vec.size(); ++i) {
    const uint32_t bits = std::bit_cast<uint32_t>(vec[i]);
    for (size_t k = 0; k < 4; ++k) bytes[4 * i + k] = uint8_t(bits >> (8 * k));
  }
  return base::Base64RawEncode(bytes);
}

std::optional<std::vector<float>> DecodeVec(std::string_view text) {
  auto bytes = base::Base64RawDecode(text);
  if (!bytes || bytes->empty() || bytes->size() % 4 != 0) return std::nullopt;
  std::vector<float> vec(bytes->size() / 4);
  for (size_t i = 0; i < vec.size(); ++i) {
    uint32_t bits = 0;
    for (size_t k = 0; k < 4; ++k) bits |= uint32_t((*bytes)[4 * i + k]) << (8 * k);
    vec[i] = std::bit_cast<float>(bits);
  }
  return vec;
}

}  // namespace tavrel::worker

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
  std::vector<float> vec;
  if (!DecodeVecInto(text, vec)) return std::nullopt;
  return vec;
}

bool DecodeVecInto(std::string_view text, std::vector<float>& out) {
  out.clear();
  const auto size = base::Base64RawDecodedSize(text.size());
  if (!size || *size == 0 || *size % 4 != 0) return false;
  out.resize(*size / 4);
  // The floats' own bytes take the stored ones; a big-endian host turns
  // each round after.
  const std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(out.data()), *size);
  if (!base::Base64RawDecodeTo(text, bytes)) {
    out.clear();
    return false;
  }
  if constexpr (std::endian::native == std::endian::big) {
    for (float& f : out) {
      const uint32_t b = std::bit_cast<uint32_t>(f);
      f = std::bit_cast<float>((b >> 24) | ((b >> 8) & 0xff00u) | ((b << 8) & 0xff0000u) | (b << 24));
    }
  }
  return true;
}

}  // namespace tavrel::worker

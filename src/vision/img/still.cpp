#include "vision/img/still.h"

#include <algorithm>
#include <array>

#include "vision/img/decoders.h"

namespace tavrel::img {
namespace {

constexpr std::array<uint8_t, 3> kJpegMagic = {0xff, 0xd8, 0xff};
constexpr std::array<uint8_t, 8> kPngMagic = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

template <size_t N>
bool StartsWith(ByteView bytes, const std::array<uint8_t, N>& magic) {
  return bytes.size() >= N && std::equal(magic.begin(), magic.end(), bytes.begin());
}

}  // namespace

std::optional<StillHeader> ReadStillHeader(ByteView bytes) {
  if (StartsWith(bytes, kJpegMagic)) return ReadJpegHeader(bytes);
  if (StartsWith(bytes, kPngMagic)) return ReadPngHeader(bytes);
  return std::nullopt;
}

std::optional<RGB> FromImage(ByteView bytes, int64_t max_pixels) {
  if (StartsWith(bytes, kJpegMagic)) return DecodeJpeg(bytes, max_pixels);
  if (StartsWith(bytes, kPngMagic)) return DecodePng(bytes, max_pixels);
  return std::nullopt;
}

std::optional<RGB> FromImageNear(ByteView bytes, int64_t max_pixels, int64_t min_long_side) {
  if (StartsWith(bytes, kJpegMagic)) return DecodeJpegNear(bytes, max_pixels, min_long_side);
  if (StartsWith(bytes, kPngMagic)) return DecodePng(bytes, max_pixels);
  return std::nullopt;
}

}  // namespace tavrel::img

// Still pictures from outside (JPEG and PNG files, camera snapshots, uploads)
// to RGB, and the one reader of their sizes.
//
// Every entry reads the header first and refuses a picture over its pixel
// limit before it allocates anything for pixels. Malformed input gives
// nullopt, never a crash or a read outside the bytes. Pure functions, safe
// from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/encoding.h"
#include "vision/img/rgb.h"

namespace tavrel::img {

using ByteView = std::span<const uint8_t>;

enum class StillFormat { kJpeg, kPng };

struct StillHeader {
  StillFormat format = StillFormat::kJpeg;
  int64_t w = 0;
  int64_t h = 0;
};

// The format and size of a JPEG or PNG from its header alone; nullopt for
// anything else or a header that does not parse. Size checks call this.
std::optional<StillHeader> ReadStillHeader(ByteView bytes);

// The picture decoded to RGB. A YCbCr or grey JPEG is converted pixel by
// pixel from its luma sample and the chroma sample its subsampling assigns
// to the pixel (no smoothing), with the full-range JFIF conversion of ITU-T
// T.871, rounded and clamped. Other pictures (CMYK/YCCK JPEG, every PNG)
// take R, G, B of their 8-bit RGBA form, dropping alpha. nullopt when the
// bytes do not decode or w*h exceeds max_pixels. Each calling thread keeps
// the planes of its last YCbCr JPEG (1.5 to 3 bytes a pixel) for the next.
std::optional<RGB> FromImage(ByteView bytes, int64_t max_pixels);

// As FromImage, but a JPEG is decoded by libjpeg at the smallest of its
// scales (1/8 to 8/8) whose longer side is still at least min_long_side,
// with libjpeg's own colour conversion: a quick picture for thumbnails,
// whose pixels may differ slightly from FromImage's. A PNG, or a JPEG no
// larger than min_long_side, comes at full size. max_pixels applies to the
// full size.
std::optional<RGB> FromImageNear(ByteView bytes, int64_t max_pixels, int64_t min_long_side);

// The raw planes of a YCbCr or grey JPEG as decoded, before any upsampling.
struct JpegPlanes {
  int64_t w = 0;  // picture size
  int64_t h = 0;
  int components = 0;  // 1 (grey) or 3 (Y, Cb, Cr)
  // Luma samples per chroma sample across and down (4:2:0: 2 and 2).
  int h_factor = 1;
  int v_factor = 1;
  // Per component: samples across and down (padded as the decoder pads
  // them), the row stride being the width.
  std::array<int64_t, 3> plane_w{};
  std::array<int64_t, 3> plane_h{};
  std::array<base::Bytes, 3> planes;
};

// The planes of a YCbCr or grey JPEG; nullopt for other colour spaces, for
// bytes that do not decode or when w*h exceeds max_pixels.
std::optional<JpegPlanes> DecodeJpegPlanes(ByteView bytes, int64_t max_pixels);

// RGB from the planes, each pixel from the chroma sample at
// (x / h_factor, y / v_factor); the empty picture when the planes do not
// hold their stated sizes or are too small for the picture.
RGB FromJpegPlanes(const JpegPlanes& planes);

// The JFIF full-range conversion of ITU-T T.871 of one sample, rounded and
// clamped, exactly as computed in double precision:
//   R = Y + 1.402 (Cr - 128)
//   G = Y - 0.344136 (Cb - 128) - 0.714136 (Cr - 128)
//   B = Y + 1.772 (Cb - 128)
void JfifToRgb(uint8_t y, uint8_t cb, uint8_t cr, uint8_t* rgb);

}  // namespace tavrel::img

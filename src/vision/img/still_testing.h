// Still pictures made in tests: JPEGs from libturbojpeg and PNGs from libpng
// in any of their forms.
#pragma once

#include <png.h>
#include <turbojpeg.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "base/encoding.h"
#include "vision/img/rgb.h"
#include "vision/img/tj_handle.h"

namespace tavrel::img::testing {

// A JPEG of the picture with the given TJSAMP_* subsampling (TJSAMP_GRAY
// for grey), or of CMYK pixels (4 bytes each) when cmyk is set.
inline base::Bytes MakeJpeg(const uint8_t* pixels, int w, int h, int subsamp, bool cmyk = false, int quality = 90) {
  Tj tj(tjInitCompress());
  TjBuffer out;
  if (tjCompress2(tj.get(), pixels, w, 0, h, cmyk ? TJPF_CMYK : TJPF_RGB, &out.data, &out.size, subsamp, quality, 0) !=
      0) {
    throw std::runtime_error(tjGetErrorStr2(tj.get()));
  }
  return base::Bytes(out.data, out.data + out.size);
}

inline base::Bytes MakeJpeg(const RGB& p, int subsamp, int quality = 90) {
  return MakeJpeg(p.pix().data(), int(p.w()), int(p.h()), subsamp, false, quality);
}

struct PngSpec {
  int w = 1, h = 1;
  int color_type = PNG_COLOR_TYPE_RGB;
  int bit_depth = 8;
  bool interlaced = false;
  std::vector<png_color> palette;  // for PNG_COLOR_TYPE_PALETTE
  std::vector<uint8_t> trns;       // palette alpha, or empty
  // Rows as libpng takes them for this type and depth (big-endian samples).
  std::vector<base::Bytes> rows;
};

inline base::Bytes MakePng(const PngSpec& s) {
  base::Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("png write failed");
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* o = static_cast<base::Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, png_uint_32(s.w), png_uint_32(s.h), s.bit_depth, s.color_type,
               s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!s.palette.empty()) png_set_PLTE(png, info, s.palette.data(), int(s.palette.size()));
  if (!s.trns.empty()) png_set_tRNS(png, info, s.trns.data(), int(s.trns.size()), nullptr);
  png_write_info(png, info);
  std::vector<png_bytep> rows;
  for (const auto& r : s.rows) rows.push_back(const_cast<png_bytep>(r.data()));
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Sets the size in a JPEG's SOF0 segment.
inline base::Bytes WithJpegSize(base::Bytes jpeg, uint16_t w, uint16_t h) {
  for (size_t i = 0; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xff && jpeg[i + 1] == 0xc0) {
      jpeg[i + 5] = uint8_t(h >> 8);
      jpeg[i + 6] = uint8_t(h);
      jpeg[i + 7] = uint8_t(w >> 8);
      jpeg[i + 8] = uint8_t(w);
      return jpeg;
    }
  }
  throw std::runtime_error("no SOF0");
}

}  // namespace tavrel::img::testing

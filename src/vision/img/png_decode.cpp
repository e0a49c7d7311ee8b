#include <png.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "vision/img/decoders.h"

namespace tavrel::img {
namespace {

// Ancillary chunks (text, profiles) are never needed for pixels; this bounds
// what a hostile file can make libpng allocate for one.
constexpr png_alloc_size_t kMaxChunkBytes = 8 << 20;
constexpr uint32_t kPngMaxSide = 0x7fffffff;  // the format's own limit

struct Cursor {
  ByteView bytes;
  size_t pos = 0;
};

void ReadFn(png_structp png, png_bytep out, png_size_t n) {
  auto* c = static_cast<Cursor*>(png_get_io_ptr(png));
  if (n > c->bytes.size() - c->pos) png_error(png, "truncated");
  std::memcpy(out, c->bytes.data() + c->pos, n);
  c->pos += n;
}

void ErrorFn(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void WarningFn(png_structp, png_const_charp) {}

// Owns the libpng state of one read.
class PngRead {
 public:
  PngRead(ByteView bytes, uint32_t max_side) : cursor_{bytes, 0} {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, ErrorFn, WarningFn);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
    if (info_ == nullptr) return;
    png_set_user_limits(png_, max_side, max_side);
    png_set_chunk_malloc_max(png_, kMaxChunkBytes);
    png_set_read_fn(png_, &cursor_, ReadFn);
  }
  ~PngRead() { png_destroy_read_struct(&png_, &info_, nullptr); }
  PngRead(const PngRead&) = delete;
  PngRead& operator=(const PngRead&) = delete;

  bool ok() const { return info_ != nullptr; }
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  Cursor cursor_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// The functions that call setjmp hold no objects with destructors, so a
// libpng error (a longjmp) skips nothing.
bool ReadInfo(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  return true;
}

// Expands every form to RGBA, 8 or 16 bits per channel, interlacing undone.
bool ExpandToRgba(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  const int type = png_get_color_type(png, info);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if ((type & PNG_COLOR_MASK_COLOR) == 0) {
    png_set_expand_gray_1_2_4_to_8(png);
    png_set_gray_to_rgb(png);
  }
  png_set_filler(png, 0xffff, PNG_FILLER_AFTER);  // no effect when alpha is there
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return true;
}

bool ReadImage(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  return true;
}

// The pixel as an 8-bit RGBA canvas holds it after a source copy: colour
// premultiplied by alpha (computed on 16-bit values), then the high byte.
uint8_t Premultiplied(uint32_t c16, uint32_t a16) { return uint8_t((c16 * a16 / 0xffff) >> 8); }

}  // namespace

std::optional<StillHeader> ReadPngHeader(ByteView bytes) {
  PngRead r(bytes, kPngMaxSide);
  if (!r.ok() || !ReadInfo(r.png(), r.info())) return std::nullopt;
  return StillHeader{StillFormat::kPng, int64_t{png_get_image_width(r.png(), r.info())},
                     int64_t{png_get_image_height(r.png(), r.info())}};
}

std::optional<RGB> DecodePng(ByteView bytes, int64_t max_pixels) {
  PngRead r(bytes, uint32_t(std::clamp<int64_t>(max_pixels, 1, kPngMaxSide)));
  if (!r.ok() || !ReadInfo(r.png(), r.info())) return std::nullopt;
  const int64_t w = png_get_image_width(r.png(), r.info()), h = png_get_image_height(r.png(), r.info());
  // The header's size decides before any memory is taken for pixels.
  if (!WithinLimit(w, h, max_pixels) || !ExpandToRgba(r.png(), r.info())) return std::nullopt;
  const bool wide = png_get_bit_depth(r.png(), r.info()) == 16;
  const size_t row_bytes = png_get_rowbytes(r.png(), r.info());
  const size_t want = size_t(w) * (wide ? 8 : 4);
  if (row_bytes != want) return std::nullopt;
  base::Bytes buf(row_bytes * size_t(h));
  std::vector<png_bytep> rows(static_cast<size_t>(h));
  for (size_t y = 0; y < rows.size(); ++y) rows[y] = buf.data() + y * row_bytes;
  if (!ReadImage(r.png(), rows.data())) return std::nullopt;
  RGB out = RGB::Black(w, h);
  uint8_t* dst = out.mutable_pix().data();
  const size_t pixels = size_t(w) * size_t(h);
  for (size_t i = 0; i < pixels; ++i, dst += 3) {
    if (wide) {
      const uint8_t* p = buf.data() + i * 8;
      const uint32_t a = uint32_t(p[6]) << 8 | p[7];
      for (int c = 0; c < 3; ++c) dst[c] = Premultiplied(uint32_t(p[2 * c]) << 8 | p[2 * c + 1], a);
    } else {
      const uint8_t* p = buf.data() + i * 4;
      const uint32_t a = uint32_t(p[3]) * 0x101;
      for (int c = 0; c < 3; ++c) dst[c] = Premultiplied(uint32_t(p[c]) * 0x101, a);
    }
  }
  return out;
}

}  // namespace tavrel::img

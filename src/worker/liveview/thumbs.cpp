#include "worker/liveview/thumbs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/error.h"
#include "base/files.h"
#include "vision/img/jpeg_encode.h"
#include "vision/img/still.h"

namespace tavrel::worker {
namespace {

namespace fs = std::filesystem;

// The source rows (or columns) of output row i of n, taken from a side of
// `side` samples: [from, to), widened to one when empty.
std::pair<int, int> BoxOf(int i, int n, int side) {
  int from = int(int64_t(i) * side / n);
  int to = int(int64_t(i + 1) * side / n);
  if (to <= from) to = from + 1;
  return {from, std::min(to, side)};
}

int OutHeight(int src_width, int src_height, int width) {
  return std::max(1, int(int64_t(src_height) * width / src_width));
}

base::Bytes Encode(const Rgba& picture) {
  const size_t pixels = size_t(picture.width) * size_t(picture.height);
  base::Bytes rgb(pixels * 3);
  for (size_t i = 0; i < pixels; ++i) std::memcpy(&rgb[i * 3], &picture.pixels[i * 4], 3);
  auto rgb_picture = img::RGB::FromPixels(picture.width, picture.height, std::move(rgb));
  auto out = rgb_picture ? img::EncodeJpeg(*rgb_picture, kThumbQuality) : std::nullopt;
  if (!out) throw Error("thumb: encode: the JPEG encoder failed");
  return std::move(*out);
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The cache file's bytes when its time is `when`; none when it is missing
// or stale. One open, one fstat and the reads: a hit costs no more.
std::optional<base::Bytes> CachedThumb(const fs::path& cache, const struct timespec& when) {
  const int fd = ::open(cache.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !SameTime(st.st_mtim, when)) return std::nullopt;
  base::Bytes out(size_t(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error("thumb: the cached thumbnail cannot be read: " + std::string(std::strerror(errno)));
    if (n == 0) break;
    got += size_t(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

Rgba ShrinkYCbCr(const YCbCrPlanes& p, int width) {
  Rgba out;
  out.width = width;
  out.height = OutHeight(p.width, p.height, width);
  out.pixels.resize(size_t(out.width) * out.height * 4);
  std::vector<std::pair<int, int>> cols(size_t(out.width));
  for (int j = 0; j < out.width; ++j) cols[size_t(j)] = BoxOf(j, out.width, p.width);
  for (int i = 0; i < out.height; ++i) {
    const auto [y0, y1] = BoxOf(i, out.height, p.height);
    for (int j = 0; j < out.width; ++j) {
      const auto [x0, x1] = cols[size_t(j)];
      uint64_t ys = 0, cbs = 0, crs = 0;
      for (int y = y0; y < y1; ++y) {
        const uint8_t* luma = p.y + size_t(y) * p.y_stride;
        for (int x = x0; x < x1; ++x) ys += luma[x];
        if (p.cb == nullptr) continue;
        // Each pixel of the box counts its own chroma sample once.
        const size_t crow = size_t(std::min(y / p.vf, p.c_height - 1)) * p.c_stride;
        for (int x = x0; x < x1; ++x) {
          const size_t at = crow + size_t(std::min(x / p.hf, p.c_width - 1));
          cbs += p.cb[at];
          crs += p.cr[at];
        }
      }
      const uint64_t n = uint64_t(y1 - y0) * uint64_t(x1 - x0);
      const int cb = p.cb == nullptr ? 128 : int(cbs / n);
      const int cr = p.cb == nullptr ? 128 : int(crs / n);
      uint8_t* o = &out.pixels[(size_t(i) * out.width + j) * 4];
      img::JfifToRgb(uint8_t(ys / n), uint8_t(cb), uint8_t(cr), o);
      o[3] = 255;
    }
  }
  return out;
}

Rgba ShrinkRgb(const uint8_t* rgb, int src_width, int src_height, int width) {
  Rgba out;
  out.width = width;
  out.height = OutHeight(src_width, src_height, width);
  out.pixels.resize(size_t(out.width) * out.height * 4);
  for (int i = 0; i < out.height; ++i) {
    const auto [y0, y1] = BoxOf(i, out.height, src_height);
    for (int j = 0; j < out.width; ++j) {
      const auto [x0, x1] = BoxOf(j, out.width, src_width);
      uint64_t sum[3] = {0, 0, 0};
      for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
          const uint8_t* px = rgb + (size_t(y) * src_width + x) * 3;
          for (int c = 0; c < 3; ++c) sum[c] += uint32_t(px[c]) * 0x101;  // as 16-bit components
        }
      }
      const uint64_t n = uint64_t(y1 - y0) * uint64_t(x1 - x0);
      uint8_t* o = &out.pixels[(size_t(i) * out.width + j) * 4];
      for (int c = 0; c < 3; ++c) o[c] = uint8_t((sum[c] / n) >> 8);
      o[3] = 255;
    }
  }
  return out;
}

base::Bytes RenderThumb(const base::Bytes& jpeg, int width) {
  const auto header = img::ReadStillHeader(jpeg);
  if (!header || header->format != img::StillFormat::kJpeg || header->w < 1 || header->h < 1) {
    throw Error("thumb: not a JPEG picture");
  }
  if (header->w > kMaxThumbSource || header->h > kMaxThumbSource) throw Error("thumb: picture over 8000 pixels");
  if (header->w <= width) return jpeg;
  const int w = int(header->w), h = int(header->h);
  const int64_t limit = int64_t(kMaxThumbSource) * kMaxThumbSource;

  if (const auto planes = img::DecodeJpegPlanes(jpeg, limit)) {
    YCbCrPlanes p{w, h, planes->planes[0].data(), int(planes->plane_w[0])};
    if (planes->components == 3) {
      p.cb = planes->planes[1].data();
      p.cr = planes->planes[2].data();
      p.c_stride = int(planes->plane_w[1]);
      p.c_width = int(planes->plane_w[1]);
      p.c_height = int(planes->plane_h[1]);
      p.hf = planes->h_factor;
      p.vf = planes->v_factor;
    }
    return Encode(ShrinkYCbCr(p, width));
  }
  // CMYK and unusual samplings: decoded to pixels first.
  const auto rgb = img::FromImage(jpeg, limit);
  if (!rgb) throw Error("thumb: decode: the picture does not decode");
  return Encode(ShrinkRgb(rgb->pix().data(), w, h, width));
}

base::Bytes Thumb(const fs::path& source, const fs::path& cache, int width) {
  struct stat src {};
  if (::stat(source.c_str(), &src) != 0) throw Error("thumb: " + source.filename().string() + ": " + std::strerror(errno));
  if (auto hit = CachedThumb(cache, src.st_mtim)) return std::move(*hit);
  auto read = base::ReadFile(source);
  if (!read) throw Error("thumb: " + source.filename().string() + " went away");
  base::Bytes out = RenderThumb(base::Bytes(read->begin(), read->end()), width);
  try {
    base::WriteFileAtomic(cache, std::string_view(reinterpret_cast<const char*>(out.data()), out.size()),
                          {.unique_temp = true, .mtime = src.st_mtim});
  } catch (const std::exception&) {
    // No cache: the next request renders it again.
  }
  return out;
}

}  // namespace tavrel::worker

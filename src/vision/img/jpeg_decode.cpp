#include <algorithm>
#include <climits>

#include "vision/img/decoders.h"
#include "vision/img/tj_handle.h"

namespace tavrel::img {
namespace {

struct Header {
  int w = 0, h = 0, subsamp = -1, colorspace = -1;
};

std::optional<Header> ReadHeader(tjhandle tj, ByteView bytes) {
  Header hd;
  if (bytes.empty() || bytes.size() > ULONG_MAX ||
      tjDecompressHeader3(tj, bytes.data(), static_cast<unsigned long>(bytes.size()), &hd.w, &hd.h, &hd.subsamp,
                          &hd.colorspace) != 0) {
    return std::nullopt;
  }
  return hd;
}

// libjpeg reports damaged but readable data (a truncated file, a bad
// marker) as a warning and fills what it could not read; only fatal errors
// refuse the picture.
bool Decoded(tjhandle tj, int status) { return status == 0 || tjGetErrorCode(tj) != TJERR_FATAL; }

// A progressive JPEG can repeat scans without end, each costing a pass over
// the whole picture and only a warning: libjpeg-turbo's limit (500) refuses
// such files.
constexpr int kDecodeFlags = TJFLAG_LIMITSCANS;

bool HasPlanes(const Header& hd) {
  return hd.subsamp >= 0 && hd.subsamp < TJ_NUMSAMP &&
         (hd.colorspace == TJCS_YCbCr || (hd.colorspace == TJCS_GRAY && hd.subsamp == TJSAMP_GRAY));
}

// Decodes into p, whose planes keep their storage.
bool PlanesInto(tjhandle tj, const Header& hd, ByteView bytes, JpegPlanes& p) {
  p.w = hd.w;
  p.h = hd.h;
  p.components = hd.subsamp == TJSAMP_GRAY ? 1 : 3;
  p.h_factor = tjMCUWidth[hd.subsamp] / 8;
  p.v_factor = tjMCUHeight[hd.subsamp] / 8;
  unsigned char* dst[3] = {nullptr, nullptr, nullptr};
  int strides[3] = {0, 0, 0};
  for (int c = 0; c < p.components; ++c) {
    const int pw = tjPlaneWidth(c, hd.w, hd.subsamp), ph = tjPlaneHeight(c, hd.h, hd.subsamp);
    if (pw < 1 || ph < 1) return false;
    const auto i = size_t(c);
    p.plane_w[i] = pw;
    p.plane_h[i] = ph;
    p.planes[i].resize(size_t(pw) * size_t(ph));
    dst[i] = p.planes[i].data();
    strides[i] = pw;
  }
  return Decoded(tj, tjDecompressToYUVPlanes(tj, bytes.data(), static_cast<unsigned long>(bytes.size()), dst, hd.w,
                                             strides, hd.h, kDecodeFlags));
}

std::optional<JpegPlanes> Planes(tjhandle tj, const Header& hd, ByteView bytes) {
  JpegPlanes p;
  if (!PlanesInto(tj, hd, bytes, p)) return std::nullopt;
  return p;
}

// CMYK and YCCK pictures as libjpeg hands them out (Adobe's inverted
// values), and RGB-coded ones: decoded to packed pixels.
std::optional<RGB> Packed(tjhandle tj, const Header& hd, ByteView bytes) {
  const bool cmyk = hd.colorspace == TJCS_CMYK || hd.colorspace == TJCS_YCCK;
  const size_t pixels = size_t(hd.w) * size_t(hd.h);
  base::Bytes buf(pixels * (cmyk ? 4 : 3));
  if (!Decoded(tj, tjDecompress2(tj, bytes.data(), static_cast<unsigned long>(bytes.size()), buf.data(), hd.w, 0, hd.h,
                                 cmyk ? TJPF_CMYK : TJPF_RGB, 0))) {
    return std::nullopt;
  }
  if (!cmyk) return RGB::FromPixels(hd.w, hd.h, std::move(buf));
  base::Bytes rgb(pixels * 3);
  for (size_t i = 0; i < pixels; ++i) {
    const uint32_t k = buf[i * 4 + 3];
    for (size_t c = 0; c < 3; ++c) rgb[i * 3 + c] = uint8_t(uint32_t(buf[i * 4 + c]) * k / 255);
  }
  return RGB::FromPixels(hd.w, hd.h, std::move(rgb));
}

}  // namespace

std::optional<StillHeader> ReadJpegHeader(ByteView bytes) {
  Tj tj(tjInitDecompress());
  if (!tj) return std::nullopt;
  const auto hd = ReadHeader(tj.get(), bytes);
  if (!hd || hd->w < 1 || hd->h < 1) return std::nullopt;
  return StillHeader{StillFormat::kJpeg, hd->w, hd->h};
}

std::optional<JpegPlanes> DecodeJpegPlanes(ByteView bytes, int64_t max_pixels) {
  Tj tj(tjInitDecompress());
  if (!tj) return std::nullopt;
  const auto hd = ReadHeader(tj.get(), bytes);
  // The header's size decides before any memory is taken for pixels.
  if (!hd || !WithinLimit(hd->w, hd->h, max_pixels) || !HasPlanes(*hd)) return std::nullopt;
  return Planes(tj.get(), *hd, bytes);
}

std::optional<RGB> DecodeJpeg(ByteView bytes, int64_t max_pixels) {
  Tj tj(tjInitDecompress());
  if (!tj) return std::nullopt;
  const auto hd = ReadHeader(tj.get(), bytes);
  if (!hd || !WithinLimit(hd->w, hd->h, max_pixels)) return std::nullopt;
  if (!HasPlanes(*hd)) return Packed(tj.get(), *hd, bytes);
  // Each calling thread keeps its planes for the next picture: a steady
  // stream of pictures of one size takes no memory for them.
  thread_local JpegPlanes planes;
  if (!PlanesInto(tj.get(), *hd, bytes, planes)) return std::nullopt;
  return FromJpegPlanes(planes);
}

std::optional<RGB> DecodeJpegNear(ByteView bytes, int64_t max_pixels, int64_t min_long_side) {
  Tj tj(tjInitDecompress());
  if (!tj) return std::nullopt;
  const auto hd = ReadHeader(tj.get(), bytes);
  if (!hd || !WithinLimit(hd->w, hd->h, max_pixels)) return std::nullopt;
  // The factors come largest first; the last one still large enough wins.
  int n = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&n);
  tjscalingfactor pick{1, 1};
  for (int i = 0; factors != nullptr && i < n; ++i) {
    const tjscalingfactor f = factors[i];
    if (f.num > f.denom) continue;  // never enlarged
    if (TJSCALED(std::max(hd->w, hd->h), f) < min_long_side) continue;
    if (int64_t(f.num) * pick.denom < int64_t(pick.num) * f.denom) pick = f;
  }
  const int w = TJSCALED(hd->w, pick), h = TJSCALED(hd->h, pick);
  if (w < 1 || h < 1) return std::nullopt;
  base::Bytes buf(size_t(w) * size_t(h) * 3);
  if (!Decoded(tj.get(), tjDecompress2(tj.get(), bytes.data(), static_cast<unsigned long>(bytes.size()), buf.data(), w,
                                       0, h, TJPF_RGB, kDecodeFlags))) {
    return std::nullopt;
  }
  return RGB::FromPixels(w, h, std::move(buf));
}

}  // namespace tavrel::img

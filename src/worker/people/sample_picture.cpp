#include "worker/people/sample_picture.h"

#include <algorithm>
#include <array>

#include "httpserver/reply.h"
#include "vision/img/still.h"
#include "worker/people/sample_thumbs.h"

namespace tavrel::worker {

namespace {
constexpr std::array<uint8_t, 8> kPngMagic = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
}  // namespace

bool IsPng(std::span<const uint8_t> b) {
  return b.size() >= kPngMagic.size() && std::equal(kPngMagic.begin(), kPngMagic.end(), b.begin());
}

Sniffed Sniff(std::string_view b) {
  if (b.size() >= 3 && uint8_t(b[0]) == 0xff && uint8_t(b[1]) == 0xd8 && uint8_t(b[2]) == 0xff) return Sniffed::kJpeg;
  if (IsPng({reinterpret_cast<const uint8_t*>(b.data()), b.size()})) return Sniffed::kPng;
  if (b.size() > 12 && b.substr(4, 4) == "ftyp") return Sniffed::kHeic;
  return Sniffed::kOther;
}

bool PictureSizeOK(httpserver::ResponseWriter& w, std::span<const uint8_t> bytes) {
  const auto header = img::ReadStillHeader(bytes);
  if (!header || header->w < 1 || header->h < 1) {
    httpserver::WriteError(w, 422, "invalid_request", "the image cannot be read");
    return false;
  }
  // 64-bit sides from the header: their product cannot overflow once each
  // is at most kMaxSampleSide.
  if (header->w > kMaxSampleSide || header->h > kMaxSampleSide || header->w * header->h > kMaxSamplePixels) {
    httpserver::WriteError(w, 422, "image_too_large", "the image has too many pixels");
    return false;
  }
  return true;
}

}  // namespace tavrel::worker

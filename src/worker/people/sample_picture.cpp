#include "worker/people/sample_picture.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "httpserver/reply.h"
#include "vision/img/still.h"
#include "worker/people/sample_thumbs.h"

namespace tavrel::worker {
namespace {

constexpr std::array<uint8_t, 8> kPngMagic = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

}  // namespace

bool IsSampleType(std::string_view type) {
  return type == "face" || type == "body" || type == "skeleton" || type == "gait";
}

bool IsPng(std::span<const uint8_t> b) {
  return b.size() >= kPngMagic.size() && std::equal(kPngMagic.begin(), kPngMagic.end(), b.begin());
}

Sniffed Sniff(std::span<const uint8_t> b) {
  if (b.size() >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff) return Sniffed::kJpeg;
  if (IsPng(b)) return Sniffed::kPng;
  if (b.size() > 12 && std::string_view(reinterpret_cast<const char*>(b.data()) + 4, 4) == "ftyp") {
    return Sniffed::kHeic;
  }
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

bool CheckSamplePicture(httpserver::ResponseWriter& w, std::span<const uint8_t> bytes) {
  using httpserver::WriteError;
  switch (Sniff(bytes)) {
    case Sniffed::kJpeg:
    case Sniffed::kPng: break;
    case Sniffed::kHeic:
      WriteError(w, 415, "unsupported_media_type", "HEIC is not supported yet; send JPEG or PNG");
      return false;
    case Sniffed::kOther:
      WriteError(w, 415, "unsupported_media_type", "the file is not a JPEG or PNG image");
      return false;
  }
  return PictureSizeOK(w, bytes);
}

}  // namespace tavrel::worker

#include "actions/pictures.h"

#include <openssl/sha.h>
#include <algorithm>

#include "base/aes_gcm.h"
#include "base/ids.h"
#include "vision/img/jpeg_encode.h"
#include "vision/img/still.h"

namespace tavrel::actions {
namespace {

base::Bytes Concat(std::initializer_list<std::string_view> parts) {
  base::Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Additional data of the per-device seals: label ‖ event id ‖ LF ‖ device id.
base::Bytes DeviceAad(std::string_view label, std::string_view event_id, std::string_view device_id) {
  return Concat({label, event_id, "\n", device_id});
}

}  // namespace

PicKey NewPicKey() {
  PicKey pk;
  pk.id = base::Base64UrlEncode(base::RandomBytes(16));
  pk.key = base::RandomBytes(32);
  return pk;
}

std::string SealPicKey(std::span<const uint8_t> notify_key, const PicKey& pic, std::string_view event_id,
                       std::string_view device_id) {
  if (notify_key.size() != 32 || pic.key.size() != 32) throw Error(kErrBadKeyLength);
  const base::Bytes sealed = base::SealAesGcm(notify_key, pic.key, DeviceAad(kPicKeyLabel, event_id, device_id));
  return "1." + pic.id + "." + base::Base64UrlEncode(sealed);
}

base::Bytes SealPicture(const PicKey& pic, std::span<const uint8_t> jpeg) {
  return base::SealAesGcm(pic.key, jpeg, Concat({kPictureLabel, pic.id}));
}

std::string KeyID(std::span<const uint8_t> notify_key) {
  const base::Bytes data = [&] {
    base::Bytes d = Concat({kKeyIdLabel});
    d.insert(d.end(), notify_key.begin(), notify_key.end());
    return d;
  }();
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  return base::Base64UrlEncode(std::span<const uint8_t>(digest, 8));
}

std::string SealThumb(std::span<const uint8_t> notify_key, std::span<const uint8_t> jpeg, std::string_view event_id,
                      std::string_view device_id) {
  if (notify_key.size() != 32) throw Error(kErrNotifyKey);
  const base::Bytes sealed = base::SealAesGcm(notify_key, jpeg, DeviceAad(kThumbLabel, event_id, device_id));
  const auto all = std::span<const uint8_t>(sealed);
  return "1." + KeyID(notify_key) + "." + base::Base64UrlEncode(all.first(base::kGcmNonceBytes)) + "." +
         base::Base64UrlEncode(all.subspan(base::kGcmNonceBytes));
}

Image DecodeJpeg(std::span<const uint8_t> jpeg) {
  // The header's size decides before any memory is taken for pixels.
  const auto header = img::ReadStillHeader(jpeg);
  if (!header || header->format != img::StillFormat::kJpeg || header->w > kMaxPictureSide ||
      header->h > kMaxPictureSide) {
    throw Error(kErrBadPicture);
  }
  auto rgb = img::FromImage(jpeg, kMaxPicturePixels);
  if (!rgb) throw Error(kErrBadPicture);
  const int width = int(rgb->w()), height = int(rgb->h());
  return Image{width, height, std::move(*rgb).Release()};
}

base::Bytes EncodeJpeg(const Image& image, int quality) {
  const auto rgb = img::RGB::FromPixels(image.width, image.height, image.rgb);
  auto out = rgb ? img::EncodeJpeg(*rgb, quality) : std::nullopt;
  if (!out) throw Error("actions: jpeg encoding failed");
  return std::move(*out);
}

Image Scale(const Image& src, int side) {
  const int w = src.width, h = src.height;
  if (w <= 0 || h <= 0) return Image{1, 1, base::Bytes(3, 0)};
  int tw = w, th = h;
  if (std::max(w, h) > side) {
    if (w >= h) {
      tw = side;
      th = std::max(1, static_cast<int>(int64_t{h} * side / w));
    } else {
      th = side;
      tw = std::max(1, static_cast<int>(int64_t{w} * side / h));
    }
  }
  Image out{tw, th, base::Bytes(static_cast<size_t>(tw) * th * 3)};
  for (int y = 0; y < th; ++y) {
    const int ys = static_cast<int>(int64_t{y} * h / th);
    const int ye = std::max(ys + 1, static_cast<int>(int64_t{y + 1} * h / th));
    const int ystep = std::max(1, (ye - ys) / 4);
    for (int x = 0; x < tw; ++x) {
      const int xs = static_cast<int>(int64_t{x} * w / tw);
      const int xe = std::max(xs + 1, static_cast<int>(int64_t{x + 1} * w / tw));
      const int xstep = std::max(1, (xe - xs) / 4);
      uint64_t sum[3] = {0, 0, 0};
      uint64_t n = 0;
      for (int sy = ys; sy < ye; sy += ystep) {
        for (int sx = xs; sx < xe; sx += xstep) {
          const uint8_t* p = &src.rgb[(static_cast<size_t>(sy) * w + sx) * 3];
          for (int c = 0; c < 3; ++c) sum[c] += uint64_t{p[c]} * 257;  // 16-bit channel values
          ++n;
        }
      }
      uint8_t* q = &out.rgb[(static_cast<size_t>(y) * tw + x) * 3];
      for (int c = 0; c < 3; ++c) q[c] = static_cast<uint8_t>((sum[c] / n) >> 8);
    }
  }
  return out;
}

base::Bytes MakeThumb(std::span<const uint8_t> jpeg) {
  const Image img = DecodeJpeg(jpeg);
  for (int side : {96, 80, 64, 48}) {
    const Image small = Scale(img, side);
    for (int quality : {55, 40, 28, 18}) {
      base::Bytes out = EncodeJpeg(small, quality);
      if (out.size() <= kMaxThumbBytes) return out;
    }
  }
  throw Error(kErrNoThumb);
}

base::Bytes FitPicture(std::span<const uint8_t> jpeg) {
  if (jpeg.size() <= kMaxPictureBytes) return base::Bytes(jpeg.begin(), jpeg.end());
  const Image img = DecodeJpeg(jpeg);
  for (int side : {1920, 1280, 960}) {
    const Image sized = std::max(img.width, img.height) > side ? Scale(img, side) : img;
    for (int quality : {70, 55, 40}) {
      base::Bytes out = EncodeJpeg(sized, quality);
      if (out.size() <= kMaxPictureBytes) return out;
    }
  }
  throw Error(kErrNoFit);
}

}  // namespace tavrel::actions

#include "vision/img/jpeg_encode.h"

#include "vision/img/tj_handle.h"

namespace tavrel::img {
namespace {

// Sides a JPEG can hold.
bool Encodable(int64_t w, int64_t h) { return w > 0 && h > 0 && w <= 65535 && h <= 65535; }

}  // namespace

std::optional<base::Bytes> EncodeJpeg(const RGB& picture, int quality) {
  if (!Encodable(picture.w(), picture.h())) return std::nullopt;
  Tj tj(tjInitCompress());
  if (!tj) return std::nullopt;
  TjBuffer out;
  if (tjCompress2(tj.get(), picture.pix().data(), int(picture.w()), 0, int(picture.h()), TJPF_RGB, &out.data, &out.size,
                  TJSAMP_420, quality, 0) != 0) {
    return std::nullopt;
  }
  return base::Bytes(out.data, out.data + out.size);
}

std::optional<base::Bytes> EncodeJpeg(const YCbCrImage& picture, int quality) {
  if (!picture.Consistent() || !Encodable(picture.w, picture.h)) return std::nullopt;
  Tj tj(tjInitCompress());
  if (!tj) return std::nullopt;
  const unsigned char* planes[3] = {picture.y.data(), picture.cb.data(), picture.cr.data()};
  const int strides[3] = {int(picture.w), int(picture.chroma_w()), int(picture.chroma_w())};
  TjBuffer out;
  if (tjCompressFromYUVPlanes(tj.get(), planes, int(picture.w), strides, int(picture.h), TJSAMP_420, &out.data,
                              &out.size, quality, 0) != 0) {
    return std::nullopt;
  }
  return base::Bytes(out.data, out.data + out.size);
}

}  // namespace tavrel::img

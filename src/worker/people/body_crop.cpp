#include "worker/people/body_crop.h"

#include <algorithm>
#include <cmath>

#include "analysis/pictures.h"
#include "base/files.h"
#include "vision/img/still.h"

namespace tavrel::worker {

std::optional<img::RGB> ReadEventPicture(const std::filesystem::path& data_dir, std::string_view snapshot) {
  if (!analysis::SnapshotPath(data_dir, snapshot)) return std::nullopt;
  const auto bytes = base::ReadInside(data_dir, snapshot, kMaxBodyPictureBytes);
  if (!bytes) return std::nullopt;
  auto pic = img::FromImage(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()),
                            kMaxBodyPicturePixels);
  if (!pic || pic->empty()) return std::nullopt;
  return pic;
}

std::optional<BodyCrop> CropBody(const std::filesystem::path& data_dir, const PersonTrack& track) {
  if (!track.picture || !track.picture->box) return std::nullopt;
  const NormBox& b = *track.picture->box;
  auto pic = ReadEventPicture(data_dir, track.row.snapshot);
  if (!pic) return std::nullopt;

  // Single precision throughout, as the frame readers compute boxes.
  const float W = float(pic->w()), H = float(pic->h());
  const float bx = float(b.x), by = float(b.y), bw = float(b.w), bh = float(b.h);
  const float x0 = bx * W, x1 = (bx + bw) * W, y0 = by * H, y1 = (by + bh) * H;
  // Also refuses NaN and infinities: no comparison with them holds.
  if (!(x1 > x0) || !(y1 > y0) || !std::isfinite(x1 - x0) || !std::isfinite(y1 - y0)) return std::nullopt;
  const float mx = kBodyMargin * (x1 - x0), my = kBodyMargin * (y1 - y0);
  const float left = std::trunc(std::max(0.0f, x0 - mx)), top = std::trunc(std::max(0.0f, y0 - my));
  const float right = std::min(W, x1 + mx), bottom = std::min(H, y1 + my);
  img::RGB crop = pic->Crop({left, top, right, bottom});
  if (crop.empty()) return std::nullopt;
  return BodyCrop{.crop = std::move(crop),
                  .w = pic->w(),
                  .h = pic->h(),
                  .rect = {left, top, right, bottom},
                  .box = {x0, y0, x1, y1}};
}

img::RGB ScaleTo(const img::RGB& image, int64_t width) {
  if (image.empty() || width < 1) return {};
  const int64_t sw = image.w(), sh = image.h();
  const int64_t height = std::max<int64_t>(1, width * sh / sw);
  img::RGB out = img::RGB::Black(width, height);
  const auto src = image.pix();
  const auto dst = out.mutable_pix();
  for (int64_t i = 0; i < height; ++i) {
    const int64_t sy = i * sh / height;
    for (int64_t j = 0; j < width; ++j) {
      const int64_t sx = j * sw / width;
      std::copy_n(&src[size_t(3 * (sy * sw + sx))], 3, &dst[size_t(3 * (i * width + j))]);
    }
  }
  return out;
}

}  // namespace tavrel::worker

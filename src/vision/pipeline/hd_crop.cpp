#include "vision/pipeline/hd_crop.h"

namespace tavrel::vision::pipeline {

HDCropResult HDCrop(int64_t sd_width, int64_t sd_height, img::Rect box, const img::NV12& hd) {
  HDCropResult r;
  if (sd_width <= 0 || sd_height <= 0) return r;
  r.sx = float(hd.w()) / float(sd_width);
  r.sy = float(hd.h()) / float(sd_height);
  r.hd_box = box.Scale(r.sx, r.sy).Clip(hd.w(), hd.h());
  r.crop = hd.CropRGB(r.hd_box);
  return r;
}

}  // namespace tavrel::vision::pipeline

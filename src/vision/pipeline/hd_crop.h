// Maps a box of the SD frame onto the HD picture, for faces, poses and look
// samples read from HD.
#pragma once

#include <cstdint>

#include "vision/img/nv12.h"
#include "vision/img/rect.h"
#include "vision/img/rgb.h"

namespace tavrel::vision::pipeline {

struct HDCropResult {
  img::RGB crop;         // RGB copy of hd_box
  img::Rect hd_box;      // in HD pixels, clipped to the HD picture
  float sx = 0, sy = 0;  // HD pixels per SD pixel; divide by them to come back
};

// sx = HD width / sd_width, sy = HD height / sd_height in single precision;
// the box scaled by them and clipped to the HD picture. Sides of the SD
// frame that are not positive give an empty crop and zero scales.
HDCropResult HDCrop(int64_t sd_width, int64_t sd_height, img::Rect box, const img::NV12& hd);

}  // namespace tavrel::vision::pipeline

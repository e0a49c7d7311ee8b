// How coloured a picture is: cameras in infrared (night) mode deliver
// almost grey pictures. A pure function, safe from any thread.
#pragma once

#include "vision/img/rgb.h"

namespace tavrel::lock {

// The mean of (max - min) / max of R, G, B over every 8th pixel of every
// 8th row, pixels with max <= 8 counting as grey (0); 0 for an empty picture.
double Saturation(const img::RGB& picture);

}  // namespace tavrel::lock

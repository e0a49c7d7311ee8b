// Clothing colour: 72-bin HSV histograms of the torso and the thighs.
//
// A colourless pixel (three equal channels) falls into hue sector 0 at
// saturation level 0, so a gray picture fills only bins 0 to 2 by
// brightness; whether a box is colourless is recorded apart (Sample::gray).
// Pure functions; the picture is only read; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "vision/img/rect.h"
#include "vision/img/rgb.h"
#include "vision/pose/keypoints.h"

namespace tavrel::xcam {

inline constexpr size_t kHsvBins = 72;  // 8 hue sectors x 3 saturation x 3 value levels
inline constexpr size_t kColourSize = 2 * kHsvBins;

// One pixel's bin, from its R, G, B bytes: hue/45 * 9 + saturation level *
// 3 + value level, as the formulas give them in double precision from the
// channels over 255 (hue 60 * (G - B) / (max - min) when R is the largest,
// and so on, R before G before B on ties; levels int(3 * s), int(3 * v),
// at most 2).
int HsvBin(const uint8_t* rgb);

// Every second pixel of every second row inside the rectangle (truncated,
// clipped to the picture; NaN edges count as 0) into bins of hue/45 * 9 +
// saturation level * 3 + value level; each bin becomes sqrt(count / n). All
// zero when no pixel is visited.
std::array<float, kHsvBins> HsvHist(const img::RGB& pic, const img::Rect& r);

// The torso histogram (shoulders and hips, inset 15 % across and 10 % down)
// followed by the thigh histogram (hips and knees; zeros when a knee is
// unseen), made unit length: 144 values. Empty when the picture is empty or
// a shoulder or hip scores under 0.4.
std::vector<float> Colours(const img::RGB& pic, const vision::pose::Keypoints& kps);

}  // namespace tavrel::xcam

// The block gradient descriptor of a box and the similarity of two
// descriptors: how a watched spot is compared with its reference. Pure
// functions, safe from any thread.
#pragma once

#include <span>
#include <vector>

#include "vision/lock/luma.h"

namespace tavrel::lock {

// 8 x 8 blocks of 10 values: gradient energy in 9 orientation bins and a
// flatness value, each block scaled to unit length.
inline constexpr size_t kDescriptorSize = 640;

// The descriptor of the box (x0, y0, x1, y1) in picture fractions. Always
// kDescriptorSize values: samples outside the picture are clamped to its
// border, so empty, inverted or outside boxes and 1x1 pictures still give
// one (flat blocks hold only the flatness value).
std::vector<float> Descriptor(const Luma& luma, float x0, float y0, float x1, float y1);

// The mean cosine of the blocks of two descriptors: 1 for equal ones; 0
// when the lengths differ or are 0.
float Similarity(std::span<const float> a, std::span<const float> b);

}  // namespace tavrel::lock

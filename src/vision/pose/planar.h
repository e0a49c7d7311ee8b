// Model inputs straight from a picture: an axis-aligned crop sampled as the
// picture library's Warp samples it, written as planar, normalised floats
// without building the cropped picture. Pure functions, safe from any
// thread.
#pragma once

#include <cstdint>
#include <span>

#include "vision/img/affine.h"
#include "vision/img/rgb.h"

namespace tavrel::vision::pose {

// A model's input normalisation: the float value of every byte, per channel
// (R, G, B), so the hot loop looks values up instead of dividing.
struct ChannelTable {
  float v[3][256];

  // v[c][b] = value(c, b).
  template <typename F>
  explicit ChannelTable(F value) {
    for (int c = 0; c < 3; ++c) {
      for (int b = 0; b < 256; ++b) v[c][b] = value(c, b);
    }
  }
};

// Writes the w x h crop of pic through t as three planes (R, G, B; rows top
// first) of table values. The pixels are exactly those of pic.Warp(t, w, h):
// the bilinear sample at t.Apply(u, v), black where that lies more than
// half a pixel outside the picture. t must be axis-aligned (b = d = 0, as
// every crop of a box is), pic not empty, w and h positive and out 3 * w * h
// values long; the taps of each column and row are computed once.
void WarpPlanar(const img::RGB& pic, const img::Affine& t, int w, int h, const ChannelTable& table,
                std::span<float> out);

}  // namespace tavrel::vision::pose

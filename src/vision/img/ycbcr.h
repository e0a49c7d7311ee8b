// A planar 4:2:0 full-range YCbCr picture, the form JPEG encoders take: luma
// w x h with row stride w, two chroma planes of ceil(w/2) x ceil(h/2) samples
// with row stride ceil(w/2).
#pragma once

#include <cstdint>

#include "base/encoding.h"

namespace tavrel::img {

struct YCbCrImage {
  int64_t w = 0;
  int64_t h = 0;
  base::Bytes y;
  base::Bytes cb;
  base::Bytes cr;

  int64_t chroma_w() const { return (w + 1) / 2; }
  int64_t chroma_h() const { return (h + 1) / 2; }
  // Whether the planes hold exactly the sizes above.
  bool Consistent() const;
};

}  // namespace tavrel::img

// Test pictures for the package's tests.
#pragma once

#include <cstdint>

#include "vision/img/nv12.h"
#include "vision/img/rgb.h"

namespace tavrel::img::testing {

// A w x h picture whose bytes follow a fixed pseudo-random sequence.
inline RGB NoiseRgb(int64_t w, int64_t h, uint32_t seed = 1) {
  RGB p = RGB::Black(w, h);
  uint32_t x = seed;
  for (uint8_t& b : p.mutable_pix()) {
    x = x * 1103515245u + 12345u;
    b = uint8_t(x >> 16);
  }
  return p;
}

inline NV12 NoiseNv12(int64_t w, int64_t h, uint32_t seed = 1) {
  base::Bytes buf(*Nv12Bytes(w, h));
  uint32_t x = seed;
  for (uint8_t& b : buf) {
    x = x * 1103515245u + 12345u;
    b = uint8_t(x >> 16);
  }
  return *NV12::FromBuffer(w, h, std::move(buf));
}

// An NV12 picture with one luma value and one chroma pair everywhere.
inline NV12 FlatNv12(int64_t w, int64_t h, uint8_t y, uint8_t cb, uint8_t cr) {
  base::Bytes buf(*Nv12Bytes(w, h), y);
  for (size_t i = size_t(w * h); i < buf.size(); i += 2) {
    buf[i] = cb;
    buf[i + 1] = cr;
  }
  return *NV12::FromBuffer(w, h, std::move(buf));
}

}  // namespace tavrel::img::testing

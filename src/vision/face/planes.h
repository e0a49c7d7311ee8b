// Pictures to model input planes: the one place where a face model's input
// is laid out. The functions are safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "vision/img/rgb.h"

namespace tavrel::vision::face {

// A picture fitted into a square input of side `size`.
struct Fit {
  double scale = 1;  // min(size/W, size/H, 4)
  int64_t w = 0;     // floor(W * scale + 0.5), within 1..size
  int64_t h = 0;
};

Fit FitInto(int64_t w, int64_t h, int64_t size);

// How bytes become values: plane i holds channel order[i] (0 R, 1 G, 2 B)
// as (byte - mean) * mul in 32-bit floats.
struct PlaneFormat {
  std::array<int, 3> order{0, 1, 2};
  float mean = 0;
  float mul = 1;

  bool operator==(const PlaneFormat&) const = default;
};

// Writes pic into the top-left corner of three size x size planes (out holds
// 3 * size * size values); everything else takes the value of a black
// pixel. pic must be no larger than size on either side.
void Paint(const img::RGB& pic, int64_t size, const PlaneFormat& fmt, std::span<float> out);

// The picture resized to fit (unless it already has that size) and painted
// into out; one three times the fit on both sides is resized and painted a
// row at a time. Each calling thread keeps the resized picture (at most
// size x size x 3 bytes), or that one row and its column sums, for its next
// call.
void PaintFitted(const img::RGB& pic, const Fit& fit, int64_t size, const PlaneFormat& fmt, std::span<float> out);

// The three planes of one canvas, kept from painting to painting: all but
// the corner the last picture covered is still black, so a painting fills
// only what the last picture covered and its own leaves uncovered. Not safe
// for concurrent use.
class CanvasPlanes {
 public:
  CanvasPlanes(int64_t size, const PlaneFormat& fmt);

  // The planes PaintFitted(pic, fit, size, fmt, ...) writes.
  void Paint(const img::RGB& pic, const Fit& fit);
  std::span<const float> planes() const { return planes_; }
  int64_t size() const { return size_; }
  const PlaneFormat& format() const { return fmt_; }

 private:
  int64_t size_;
  PlaneFormat fmt_;
  std::vector<float> planes_;
  int64_t w_, h_;  // outside this top-left corner the planes hold black
};

// The canvases of one detector input between runs, so steady runs reuse
// their planes and what of them is still black. Safe for concurrent use;
// it keeps at most kKept canvases.
class CanvasPool {
 public:
  // A kept canvas of that size and format, else a new one.
  std::unique_ptr<CanvasPlanes> Take(int64_t size, const PlaneFormat& fmt);
  void Give(std::unique_ptr<CanvasPlanes> c);

 private:
  static constexpr size_t kKept = 32;
  std::mutex mu_;
  std::vector<std::unique_ptr<CanvasPlanes>> free_;
};

}  // namespace tavrel::vision::face

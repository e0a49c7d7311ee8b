// The box-averaging path of Resize (inside the package): each destination
// pixel's channel is the sum over its source box divided by the box's pixel
// count, truncating. Sums of integers do not depend on their order, so the
// columns are summed down first (many bytes at once), then across each
// box's span of columns; the division is a multiplication wherever that
// gives exactly the same quotient.
#pragma once

#include <cstdint>

namespace tavrel::img {

// floor(s / n) for 0 <= s <= 255 * n and 1 <= n <= kMax, by one 64-bit
// multiplication and a shift. With m = ceil(2^55 / n) and e = m * n - 2^55
// (0 <= e < n), s * m / 2^55 = s / n + s * e / (n * 2^55), and the added
// term stays below 1/n (so the floor is unchanged) while s * e < 2^55,
// which 255 * n * n < 2^55 guarantees; s * m stays below 2^64.
class BoxDivisor {
 public:
  static constexpr int64_t kMax = int64_t{1} << 23;
  BoxDivisor() = default;
  explicit BoxDivisor(uint64_t n) : mul_(((uint64_t{1} << kShift) + n - 1) / n) {}
  uint8_t operator()(uint32_t s) const { return uint8_t((uint64_t(s) * mul_) >> kShift); }

 private:
  static constexpr int kShift = 55;
  uint64_t mul_ = 0;
};

// Box-averages the src_w x src_h picture src (packed RGB) into the w x h
// picture dst; both have sides >= 1 and dst holds 3 * w * h bytes.
void BoxResize(const uint8_t* src, int64_t src_w, int64_t src_h, uint8_t* dst, int64_t w, int64_t h);

}  // namespace tavrel::img

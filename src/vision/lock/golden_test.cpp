// Descriptors, edge maps and shifts are stored and compared across days and
// machines: the exact bits of each on a fixed picture are pinned here. A
// change of compiler flags (fast math, FMA contraction) or of the maths
// library must not move them.
#include <gtest/gtest.h>

#include <cstring>

#include "vision/lock/descriptor.h"
#include "vision/lock/saturation.h"
#include "vision/lock/shift.h"

namespace tavrel::lock {
namespace {

// FNV-1a over the bytes of the values.
template <typename T>
uint64_t Fingerprint(const std::vector<T>& v) {
  uint64_t h = 14695981039346656037ull;
  const auto* p = reinterpret_cast<const uint8_t*>(v.data());
  for (size_t i = 0; i < v.size() * sizeof(T); ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// A textured scene whose content is moved by (dx, dy) pixels.
img::RGB Scene(int64_t dx, int64_t dy) {
  img::RGB p = img::RGB::Black(320, 180);
  auto pix = p.mutable_pix();
  for (int64_t y = 0; y < 180; ++y) {
    for (int64_t x = 0; x < 320; ++x) {
      const uint64_t sx = uint64_t(x - dx + 1000), sy = uint64_t(y - dy + 1000);
      const uint8_t noise = uint8_t(((sx * 2654435761u) ^ (sy * 40503u)) >> 7 & 31);
      uint8_t* q = pix.data() + (y * 320 + x) * 3;
      q[0] = uint8_t((sx * 3 + noise) % 256);
      q[1] = uint8_t(((sx / 20 + sy / 20) % 2) * 150 + noise);
      q[2] = uint8_t((sy * 5 + sx) % 256);
    }
  }
  return p;
}

TEST(GoldenTest, MeasurementsKeepTheirExactBits) {
  const img::RGB scene = Scene(0, 0);
  const Luma luma = LumaOf(scene);
  EXPECT_EQ(Fingerprint(Descriptor(luma, 0.13f, 0.21f, 0.58f, 0.77f)), 11496437716319595060u);
  EXPECT_EQ(Fingerprint(Descriptor(luma, 0.5f, 0.5f, 0.52f, 0.53f)), 7066306415569785873u);
  const Edges ref = EdgesOf(luma);
  EXPECT_EQ(Fingerprint(ref.v), 12083448056484726178u);
  // 6 and 4 pixels are 3 and 2 cells of the 160 x 90 map.
  EXPECT_EQ(Shift(ref, EdgesOf(LumaOf(Scene(6, 4))), 16), (Offset{3, 2}));
  const double s = Saturation(scene);
  uint64_t bits = 0;
  std::memcpy(&bits, &s, 8);
  EXPECT_EQ(bits, 4605048266992960205u);  // 0.5614...
}

}  // namespace
}  // namespace tavrel::lock

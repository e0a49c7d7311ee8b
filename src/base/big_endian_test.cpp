#include "base/big_endian.h"

#include <gtest/gtest.h>

#include <array>

namespace tavrel::base {
namespace {

TEST(BigEndian, ReadsAndWritesNetworkOrder) {
  std::array<uint8_t, 4> b{};
  Put16(b.data(), 0xa1b2);
  EXPECT_EQ(b, (std::array<uint8_t, 4>{0xa1, 0xb2, 0, 0}));
  EXPECT_EQ(Get16(b.data()), 0xa1b2);
  Put24(b.data(), 0xc1d2e3);
  EXPECT_EQ(b, (std::array<uint8_t, 4>{0xc1, 0xd2, 0xe3, 0}));
  EXPECT_EQ(Get24(b.data()), 0xc1d2e3u);
  Put32(b.data(), 0xf1e2d3c4);
  EXPECT_EQ(b, (std::array<uint8_t, 4>{0xf1, 0xe2, 0xd3, 0xc4}));
  EXPECT_EQ(Get32(b.data()), 0xf1e2d3c4u);  // top bit set: no sign extension
  const uint8_t wide[8] = {0x80, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(Get64(wide), 0x8001020304050607u);
}

}  // namespace
}  // namespace tavrel::base

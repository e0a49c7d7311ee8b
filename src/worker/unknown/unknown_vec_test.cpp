#include "worker/unknown/unknown_vec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tavrel::worker {
namespace {

TEST(UnknownVecTest, FloatsGoOutAsLittleEndianBytesInUnpaddedBase64) {
  // 1.0f is 00 00 80 3f; -2.5f is 00 00 20 c0 (checked with python3's struct).
  EXPECT_EQ(EncodeVec(std::vector<float>{1.0f}), "AACAPw");
  EXPECT_EQ(EncodeVec(std::vector<float>{1.0f, -2.5f}), "AACAPwAAIMA");
  const std::vector<float> odd = {0.0f, -0.0f, std::numeric_limits<float>::denorm_min(),
                                  std::numeric_limits<float>::max(), 0.45f};
  auto back = DecodeVec(EncodeVec(odd));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), odd.size());
  for (size_t i = 0; i < odd.size(); ++i) EXPECT_EQ(std::signbit((*back)[i]), std::signbit(odd[i])) << i;
  EXPECT_EQ(*back, odd);
}

TEST(UnknownVecTest, RefusesTextThatIsNoWholeVector) {
  std::vector<float> kept = {7.0f, 8.0f, 9.0f};
  for (const char* text : {"", "AACAPw==", "AACAP", "AACAPw!", "AAA", "AACA Pw", "AACAPwAAIM!"}) {
    EXPECT_FALSE(DecodeVec(text)) << text;
    EXPECT_FALSE(DecodeVecInto(text, kept)) << text;
    EXPECT_TRUE(kept.empty()) << text;
    kept = {7.0f, 8.0f, 9.0f};
  }
}

// Into one vector reused from face to face: each holds its own floats
// alone, after a longer one or a refusal.
TEST(UnknownVecTest, DecodesIntoAReusedVectorWhole) {
  std::vector<float> kept;
  const std::vector<std::vector<float>> vecs = {{1.0f, 2.0f, 3.0f}, {-2.5f}, {}, {0.25f, std::nanf("7")}};
  for (const auto& v : vecs) {
    if (v.empty()) {
      EXPECT_FALSE(DecodeVecInto("!", kept));
      continue;
    }
    ASSERT_TRUE(DecodeVecInto(EncodeVec(v), kept));
    ASSERT_EQ(kept.size(), v.size());
    for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(std::bit_cast<uint32_t>(kept[i]), std::bit_cast<uint32_t>(v[i]));
  }
}

}  // namespace
}  // namespace tavrel::worker

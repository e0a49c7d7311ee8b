#include "worker/unknown/unknown_vec.h"

#include <gtest/gtest.h>

#include <cmath>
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
  for (const char* text : {"", "AACAPw==", "AACAP", "AACAPw!", "AAA", "AACA Pw"}) {
    EXPECT_FALSE(DecodeVec(text)) << text;
  }
}

}  // namespace
}  // namespace tavrel::worker

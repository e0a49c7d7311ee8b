#include "vision/reid/pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace tavrel::vision::reid {
namespace {

using ::testing::ElementsAre;
using ::testing::FloatEq;

double Norm(std::span<const float> v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return std::sqrt(s);
}

TEST(NormInPlace, UnitLengthAndZeroStaysZero) {
  std::vector<float> v{3, 4};
  NormInPlace(v);
  EXPECT_THAT(v, ElementsAre(3 * float(1 / 5.0), 4 * float(1 / 5.0)));  // times the float 1/5
  std::vector<float> zero(5, 0.0f);
  NormInPlace(zero);
  EXPECT_THAT(zero, ElementsAre(0, 0, 0, 0, 0));
  std::vector<float> empty;
  NormInPlace(empty);
  // Squares of large floats overflow a float sum but not the double one.
  std::vector<float> big{3e30f, 4e30f};
  NormInPlace(big);
  EXPECT_THAT(big, ElementsAre(FloatEq(0.6f), FloatEq(0.8f)));
}

TEST(Pool, ClassTokenAndPatchSumWeighEqually) {
  // Width 2, three tokens: class (10, 0); patches (0, 1) and (0, 3) sum to
  // (0, 4). Each half becomes unit length, the whole 1/sqrt(2) each.
  const std::vector<float> tokens{10, 0, 0, 1, 0, 3};
  const std::vector<float> v = Pool(tokens, 3, 2);
  const float h = float(1 / std::sqrt(2.0));
  EXPECT_THAT(v, ElementsAre(FloatEq(h), 0, 0, FloatEq(h)));
  EXPECT_NEAR(Norm(v), 1, 1e-6);
  // Two tokens: the patch half is the single patch token.
  EXPECT_THAT(Pool(std::vector<float>{0, 2, 5, 0}, 2, 2), ElementsAre(0, FloatEq(h), FloatEq(h), 0));
  // All zero: all zero; a zero class token leaves the patch half alone at length 1.
  EXPECT_THAT(Pool(std::vector<float>(6, 0.0f), 3, 2), ElementsAre(0, 0, 0, 0));
  EXPECT_THAT(Pool(std::vector<float>{0, 0, 0, 2, 0, 2}, 3, 2), ElementsAre(0, 0, 0, 1));
}

}  // namespace
}  // namespace tavrel::vision::reid

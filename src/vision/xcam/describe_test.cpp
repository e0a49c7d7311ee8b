#include "vision/xcam/describe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavrel::xcam {
namespace {

Sample Facing(const std::string& facing, const std::string& view = "") {
  Sample s;
  s.facing = facing;
  s.view = view;
  s.colour = {1, 0};
  return s;
}

TEST(DescribeTest, ChoosesTheMainViewAndElevation) {
  struct Case {
    const char* name;
    int front, side, back;
    const char* main;
  } cases[] = {
      {"2 back, 3 side", 0, 3, 2, "side"},
      {"3 back, 3 side", 0, 3, 3, "back"},
      {"front only", 2, 0, 0, "front"},
      {"no facing", 0, 0, 0, "all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Sample> samples = {Facing("")};
    for (int i = 0; i < c.front; ++i) samples.push_back(Facing("front"));
    for (int i = 0; i < c.side; ++i) samples.push_back(Facing("side"));
    for (int i = 0; i < c.back; ++i) samples.push_back(Facing("back"));
    Desc d = Describe(samples, {});
    EXPECT_EQ(d.main, c.main);
    EXPECT_EQ(d.views.at("all").n, int64_t(samples.size()));
    EXPECT_EQ(d.views.count("side"), c.side > 0 ? 1u : 0u);
  }
  std::vector<Sample> views = {Facing("", "level"), Facing("", "high"), Facing("", "high"), Facing("", "level"),
                               Facing("", "")};
  EXPECT_EQ(Describe(views, {}).elev, "high");  // a tie goes to the first by name
  EXPECT_EQ(Describe(std::vector<Sample>{Facing("")}, {}).elev, "");
}

TEST(DescribeTest, BlocksAverageDirectionsAndTakeUpperMedians) {
  std::vector<Sample> s(4);
  s[0].deep = {3, 0};
  s[1].deep = {0, 4};
  s[2].deep = {1, 1, 1};  // another length than the first: left out
  const float shapes[4] = {0.9f, -1, 1.1f, 1.0f};
  for (int i = 0; i < 4; ++i) s[i].shape = {shapes[i], -1, 2, 2, 2, 2};
  Desc d = Describe(s, std::vector<float>{1, 2, 3, 4});
  const Block& all = d.views.at("all");
  EXPECT_FLOAT_EQ(all.deep[0], 0.6f);  // (3, 4) made unit length
  EXPECT_FLOAT_EQ(all.deep[1], 0.8f);
  EXPECT_TRUE(all.colour.empty());
  EXPECT_EQ(all.shape, (std::vector<float>{1.0f, -1, 2, 2, 2, -1}));
  EXPECT_EQ(d.gait, (std::vector<float>{1, 2, 3, 4}));
  EXPECT_TRUE(Has(d));
  EXPECT_FALSE(Has(Describe(std::vector<Sample>(2), {})));
}

// A vector holding a NaN or an infinity, wherever it stands, is left out of
// the sums; the finite ones of that length add up.
TEST(DescribeTest, VectorsThatAreNotAllFiniteAreLeftOut) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  for (size_t n : {3, 4, 9}) {
    for (size_t at = 0; at < n; ++at) {
      for (float bad : {inf, -inf, nan}) {
        SCOPED_TRACE(testing::Message() << n << " values, " << bad << " at " << at);
        std::vector<Sample> s(3);
        s[0].deep.assign(n, 1.0f);
        s[1].deep.assign(n, 0.0f);
        s[1].deep.Edit()[at] = bad;
        s[2].deep.assign(n, 0.0f);
        s[2].deep.Edit()[at] = 2.0f;
        const std::vector<float> deep = Describe(s, {}).views.at("all").deep;
        ASSERT_EQ(deep.size(), n);
        std::vector<float> want(n, 1.0f);
        want[at] = 3.0f;
        Normalize(want);
        EXPECT_EQ(deep, want);
      }
    }
  }
}

TEST(DescribeTest, ProportionsTakeValueFiveFromTheScene) {
  Sample s;
  EXPECT_TRUE(Proportions(s).empty());
  s.shape = {0.5f, 1, 1, 1, 1, 0.7f};
  s.facing = "front";
  s.shoulder_torso = 1.2f;
  s.scene = 60;
  EXPECT_FLOAT_EQ(Proportions(s)[5], 0.6f);  // 1.2 cos 60
  EXPECT_EQ(Proportions(s)[0], 0.5f);
  s.scene = 70;
  EXPECT_EQ(Proportions(s)[5], -1);
  s.scene = 60;
  s.facing = "side";
  EXPECT_EQ(Proportions(s)[5], -1);
}

TEST(DescribeTest, NormalizeLeavesZerosAlone) {
  std::vector<float> v = {3, 4}, zero = {0, 0};
  Normalize(v);
  EXPECT_EQ(v, (std::vector<float>{0.6f, 0.8f}));
  Normalize(zero);
  EXPECT_EQ(zero, (std::vector<float>{0, 0}));
}

}  // namespace
}  // namespace tavrel::xcam

#include "worker/cameras/track_paths.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tavrel::worker {
namespace {

using vision::pipeline::PathPoint;

// One point whose six coordinates are all v.
PathPoint Flat(int64_t ts, float v) { return PathPoint{ts, v, v, {v, v, v, v}}; }

TEST(EncodePathTest, RoundsHalfAwayFromZeroInTheShortestFixedForm) {
  struct Case {
    float v;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0.12345f, "0.123"},
      {-0.0006f, "-0.001"},
      {-0.0004f, "0"},  // never "-0"
      {-0.0f, "0"},
      {0.25f, "0.25"},
      {1.0f, "1"},
      {0.1234f, "0.123"},
      {0.0005f, "0.001"},  // the float lies just above the half
      {-0.0005f, "-0.001"},
      {0.9999f, "1"},
      {123456.789f, "123456.789"},
      {1e-7f, "0"},
      {std::numeric_limits<float>::quiet_NaN(), "0"},
      {std::numeric_limits<float>::infinity(), "0"},
  };
  for (const Case& c : cases) {
    const EncodedPath path = EncodePath(std::vector<PathPoint>{Flat(7, c.v)});
    const std::string t = c.text;
    EXPECT_EQ(path.text, "[[0," + t + "," + t + "," + t + "," + t + "," + t + "," + t + "]]") << c.v;
    EXPECT_EQ(path.start_ms, 7);
  }
}

// The rule written out plainly, with the library's shortest fixed form.
std::string Oracle(float f) {
  const double v = f;
  double r = (v >= 0 ? std::trunc(v * 1000 + 0.5) : std::trunc(v * 1000 - 0.5)) / 1000;
  if (r == 0) r = 0;  // no "-0"
  char buf[80];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, r, std::chars_format::fixed).ptr);
}

TEST(EncodePathTest, AgreesWithTheShortestFixedFormEverywhere) {
  std::mt19937 rng(75);
  std::vector<float> values;
  std::uniform_real_distribution<float> picture(-2.0f, 2.0f);
  for (int i = 0; i < 200'000; ++i) values.push_back(picture(rng));
  // Every magnitude, halves of thousandths and their neighbours.
  for (int e = -12; e <= 38; ++e) values.push_back(float(std::pow(10.0, e)) * 1.2345f);
  for (int k = -3000; k <= 3000; ++k) {
    const float half = (float(k) + 0.5f) / 1000.0f;
    values.insert(values.end(), {half, std::nextafter(half, 10.0f), std::nextafter(half, -10.0f)});
  }
  for (const float v : values) {
    const std::string text = EncodePath(std::vector<PathPoint>{{0, v, 0, {}}}).text;
    ASSERT_EQ(text, "[[0," + Oracle(v) + ",0,0,0,0,0]]") << v;
  }
}

TEST(EncodePathTest, LargeValuesHaveNoExponent) {
  const EncodedPath path = EncodePath(std::vector<PathPoint>{Flat(0, 3e38f)});
  EXPECT_EQ(path.text.find_first_of("eE"), std::string::npos) << path.text;
  ASSERT_EQ(DecodePath(path.text, 0).size(), 1u);
  EXPECT_FLOAT_EQ(float(DecodePath(path.text, 0)[0].x), 3e38f);
}

TEST(EncodePathTest, TimesAreOffsetsFromTheFirstPoint) {
  const std::vector<PathPoint> pts = {{1000, 0.5f, 0.9f, {0.4f, 0.2f, 0.6f, 0.9f}},
                                      {1250, 0.51f, 0.91f, {0.41f, 0.21f, 0.61f, 0.91f}}};
  const EncodedPath path = EncodePath(pts);
  EXPECT_EQ(path.text, "[[0,0.5,0.9,0.4,0.2,0.6,0.9],[250,0.51,0.91,0.41,0.21,0.61,0.91]]");
  EXPECT_EQ(path.start_ms, 1000);
  EXPECT_EQ(EncodePath({}).text, "[]");
  EXPECT_EQ(EncodePath({}).start_ms, 0);
}

TEST(DecodePathTest, ReadsTheStoredForm) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<PathPoint> want;
  };
  const std::vector<Case> cases = {
      {"one point", "[[0,0.5,0.9,0.4,0.2,0.6,0.9]]", {{1000, 0.5f, 0.9f, {0.4f, 0.2f, 0.6f, 0.9f}}}},
      {"offsets truncate", "[[1.9,0,0,0,0,0,0],[-1.9,1,1,1,1,1,1]]", {Flat(1001, 0), Flat(999, 1)}},
      {"empty list", "[]", {}},
      {"not JSON", "[[0,0.5", {}},
      {"not a list", R"({"points":[]})", {}},
      {"six numbers", "[[0,1,2,3,4,5]]", {}},
      {"eight numbers", "[[0,1,2,3,4,5,6,7]]", {}},
      {"a text", R"([[0,"0.5",0,0,0,0,0]])", {}},
      {"a point that is no list", "[[0,0,0,0,0,0,0],7]", {}},
      {"an offset past any time", "[[1e300,0,0,0,0,0,0]]", {}},
      {"white space", " [ [0 ,\t0.5,0.9,0.4,0.2,0.6,0.9]\n] ", {{1000, 0.5f, 0.9f, {0.4f, 0.2f, 0.6f, 0.9f}}}},
      {"an exponent", "[[0,5e-1,0.9,0.4,0.2,0.6,0.9]]", {{1000, 0.5f, 0.9f, {0.4f, 0.2f, 0.6f, 0.9f}}}},
      {"text after the list", "[[0,0,0,0,0,0,0]]x", {}},
      {"a trailing comma", "[[0,0,0,0,0,0,0],]", {}},
      {"a leading zero", "[[01,0,0,0,0,0,0]]", {}},
      {"a bare point", "[[1.,0,0,0,0,0,0]]", {}},
      {"a plus sign", "[[+1,0,0,0,0,0,0]]", {}},
      {"not a number", "[[0,NaN,0,0,0,0,0]]", {}},
      {"past a double", "[[0,1e400,0,0,0,0,0]]", {}},
  };
  for (const Case& c : cases) {
    const std::vector<worker::PathPoint> got = DecodePath(c.text, 1000);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      const PathPoint& w = c.want[i];
      EXPECT_EQ(got[i].t_ms, w.ts_ms) << c.name;
      EXPECT_FLOAT_EQ(float(got[i].x), w.x) << c.name;
      EXPECT_FLOAT_EQ(float(got[i].y), w.y) << c.name;
      EXPECT_FLOAT_EQ(float(got[i].x0), w.box.x0) << c.name;
      EXPECT_FLOAT_EQ(float(got[i].y0), w.box.y0) << c.name;
      EXPECT_FLOAT_EQ(float(got[i].x1), w.box.x1) << c.name;
      EXPECT_FLOAT_EQ(float(got[i].y1), w.box.y1) << c.name;
    }
  }
}

TEST(DecodePathTest, ReadsBackWhatEncodingWrote) {
  std::vector<PathPoint> pts;
  for (int i = 0; i < 1200; ++i) {
    const float f = float(i) / 1200.0f;
    pts.push_back({5'000 + i * 40, f, 1 - f, {f / 2, f / 3, f, 1 - f / 4}});
  }
  const EncodedPath path = EncodePath(pts);
  const auto back = DecodePath(path.text, path.start_ms);
  ASSERT_EQ(back.size(), pts.size());
  for (size_t i = 0; i < pts.size(); ++i) {
    EXPECT_EQ(back[i].t_ms, pts[i].ts_ms);
    EXPECT_NEAR(back[i].x, pts[i].x, 0.0005 + 1e-9);        // a half rounds away
    EXPECT_NEAR(back[i].y1, pts[i].box.y1, 0.0005 + 1e-9);  // a half rounds away
  }
}

}  // namespace
}  // namespace tavrel::worker

// Clothing colour descriptors: bins against python3's colorsys, the boxes
// that give no descriptor, gray people, isolation, swaps and feet.
#include "vision/pipeline/colour.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>

#include "vision/pipeline/colour_testing.h"

namespace tavrel::vision::pipeline {
namespace {

// The single bin a one-pixel region falls in.
int BinOfPixel(Rgb8 c) {
  img::RGB pic = img::RGB::Black(1, 1);
  Fill(pic, {0, 0, 1, 1}, c);
  std::optional<ColourHist> h = ColourHistOf(pic, 0, 0, 1, 1);
  if (!h) return -1;
  for (size_t i = 0; i < kColourBins; ++i) {
    if (h->bins[i] == 1) return int(i);
  }
  return -2;
}

TEST(ColourTest, BinsMatchColorsys) {
  std::vector<Rgb8> px;
  uint32_t s = 11;
  for (int i = 0; i < 3000; ++i) {
    s = s * 1103515245 + 12345;
    px.push_back(Rgb8{uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(s >> 8)});
  }
  // Near the band edges: S 0.2 and 0.6, V 0.2.
  for (int v = 40; v < 60; ++v) px.push_back(Rgb8{uint8_t(v), uint8_t(v / 2), 0});
  for (int g = 190; g < 215; ++g) px.push_back(Rgb8{255, uint8_t(g), uint8_t(g)});
  for (int g = 95; g < 110; ++g) px.push_back(Rgb8{255, uint8_t(g), uint8_t(g)});
  const std::string file = ::testing::TempDir() + "/colour_pixels.raw";
  {
    std::ofstream out(file, std::ios::binary);
    for (Rgb8 c : px) out << char(c.r) << char(c.g) << char(c.b);
  }
  const std::string cmd =
      "/usr/bin/python3 -c '\n"
      "import colorsys, math, sys\n"
      "b = open(sys.argv[1], \"rb\").read()\n"
      "for i in range(0, len(b), 3):\n"
      "  h, s, v = colorsys.rgb_to_hsv(b[i] / 255, b[i + 1] / 255, b[i + 2] / 255)\n"
      "  if s < 0.2 or v < 0.2:\n"
      "    print(48 + min(int(4 * v), 3))\n"
      "  else:\n"
      "    sec = int(((h * 360 + 22.5) % 360) // 45)\n"
      "    print(sec * 6 + min(int((s - 0.2) / 0.4), 1) * 3 + min(int(3 * (v - 0.2) / 0.8), 2))\n"
      "' " +
      file;
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  for (size_t i = 0; i < px.size(); ++i) {
    int want = -1;
    ASSERT_EQ(fscanf(pipe, "%d", &want), 1) << "python3 colorsys oracle";
    ASSERT_EQ(BinOfPixel(px[i]), want) << int(px[i].r) << "," << int(px[i].g) << "," << int(px[i].b);
  }
  pclose(pipe);
}

// The definition in double precision, operation for operation: the bin and
// the saturation each of the 2^24 colours must get, bit for bit.
int DefinedBin(const uint8_t* p, double& sat) {
  const double r = p[0] / 255.0, g = p[1] / 255.0, b = p[2] / 255.0;
  const uint8_t hi = std::max({p[0], p[1], p[2]}), lo = std::min({p[0], p[1], p[2]});
  const double v = hi / 255.0, c = v - lo / 255.0;
  const double s = hi == 0 ? 0 : c / v;
  sat = s;
  if (s < 0.2 || v < 0.2) return 48 + std::min(int(std::floor(4 * v)), 3);
  double hue = hi == p[0] ? 60 * (g - b) / c : hi == p[1] ? 60 * (b - r) / c + 120 : 60 * (r - g) / c + 240;
  if (hue < 0) hue += 360;
  const double h = std::fmod(hue + 22.5, 360);
  return int(h / 45) * 6 + std::min(int((s - 0.2) / 0.4), 1) * 3 + std::min(int(std::floor(3 * (v - 0.2) / 0.8)), 2);
}

// A one-pixel region: its only bin holds 1 and its saturation is the pixel's.
TEST(ColourTest, EveryColourTakesTheBinAndSaturationOfTheDefinition) {
  img::RGB pic = img::RGB::Black(1, 1);
  uint8_t* p = pic.mutable_pix().data();
  int64_t wrong = 0;
  for (uint32_t c = 0; c < (1u << 24); ++c) {
    p[0] = uint8_t(c >> 16), p[1] = uint8_t(c >> 8), p[2] = uint8_t(c);
    double want_sat = 0;
    const int want = DefinedBin(p, want_sat);
    const std::optional<ColourHist> h = ColourHistOf(pic, 0, 0, 1, 1);
    ASSERT_TRUE(h);
    if (h->bins[size_t(want)] != 1 || std::bit_cast<uint64_t>(h->saturation) != std::bit_cast<uint64_t>(want_sat)) {
      if (++wrong <= 5) ADD_FAILURE() << int(p[0]) << "," << int(p[1]) << "," << int(p[2]) << " wants bin " << want;
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(ColourTest, HueSectorBoundaries) {
  struct Case {
    Rgb8 c;
    int sector;
  } cases[] = {
      {{150, 56, 0}, 0},  // 22.4 degrees
      {{200, 75, 0}, 1},  // 22.5
      {{200, 0, 75}, 0},  // 337.5
      {{200, 0, 76}, 7},  // just under 337.5
      {{0, 200, 0}, 3},   // 120
  };
  for (const Case& c : cases) {
    int bin = BinOfPixel(c.c);
    ASSERT_GE(bin, 0);
    ASSERT_LT(bin, 48);
    EXPECT_EQ(bin / 6, c.sector) << int(c.c.r) << "," << int(c.c.g) << "," << int(c.c.b);
  }
  EXPECT_EQ(BinOfPixel({0, 0, 0}), 48);
  EXPECT_EQ(BinOfPixel({255, 255, 255}), 51);
}

TEST(ColourTest, SamplingStepFollowsTheArea) {
  // One red pixel at odd coordinates in gray: seen with every pixel
  // sampled (up to 4000), missed at every second one.
  img::RGB pic = Scene(200, 200);
  Fill(pic, {1, 1, 2, 2}, kRed);
  auto red = [&](float side_x, float side_y) {
    std::optional<ColourHist> h = ColourHistOf(pic, 0, 0, side_x, side_y);
    EXPECT_TRUE(h);
    float chroma = 0;
    for (int i = 0; i < 48; ++i) chroma += h->bins[i];
    return chroma > 0;
  };
  EXPECT_TRUE(red(40, 100));    // 4000 pixels
  EXPECT_FALSE(red(41, 100));   // 4100
  EXPECT_FALSE(red(160, 100));  // 16000, every second
}

TEST(ColourTest, BoxesThatGiveNoDescriptor) {
  img::RGB pic = Scene(160, 120);
  Figure(pic, {20, 10, 60, 100}, kRed, kBlue);
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    img::Rect box;
    bool ok;
  } cases[] = {
      {{20, 10, 60, 58}, true},          // 48 tall
      {{20, 10, 60, 57}, false},         // 47 tall
      {{20, 10, 32, 100}, true},         // 12 wide
      {{20, 10, 31, 100}, false},        // 11 wide
      {{20, 1, 60, 100}, false},         // top at 1
      {{20, 1.5f, 60, 100}, true},       //
      {{20, 10, 60, 119}, false},        // bottom at h - 1
      {{20, 10, 60, 118.5f}, true},      //
      {{kNaN, 10, 60, 100}, false},      //
      {{20, 10, kInf, 100}, false},      //
      {{60, 10, 20, 100}, false},        // inverted
      {{-1e30f, 10, 1e30f, 100}, true},  // huge, held to the picture
  };
  for (const Case& c : cases) {
    std::optional<ColourDesc> d = DescribeColour(pic, c.box);
    EXPECT_EQ(d.has_value(), c.ok) << c.box.x0 << " " << c.box.y0 << " " << c.box.x1 << " " << c.box.y1;
    if (d) {
      EXPECT_EQ(d->upper.size(), kColourBins);
      EXPECT_EQ(d->lower.size(), kColourBins);
    }
  }
  EXPECT_FALSE(DescribeColour(img::RGB{}, {20, 10, 60, 100}));
}

TEST(ColourTest, SameRegionIsOneAndGrayNeverCompares) {
  img::RGB pic = Scene(160, 120);
  Figure(pic, {20, 10, 60, 100}, kRed, kBlue);
  Figure(pic, {100, 10, 140, 100}, kWhite, kBlack);
  std::optional<ColourDesc> a = DescribeColour(pic, {20, 10, 60, 100});
  std::optional<ColourDesc> g = DescribeColour(pic, {100, 10, 140, 100});
  ASSERT_TRUE(a && g);
  EXPECT_NEAR(Sim(*a, *a), 1, 1e-6);
  EXPECT_TRUE(g->gray);
  float achromatic = 0;
  for (size_t i = 48; i < kColourBins; ++i) achromatic += g->upper[i] * g->upper[i];
  EXPECT_NEAR(achromatic, 1, 1e-6) << "a white shirt fills only bins 48 to 51";
  EXPECT_EQ(Sim(*a, *g), -1);
  EXPECT_EQ(Sim(*g, *g), -1);
  EXPECT_EQ(Sim(*a, ColourDesc{}), -1);

  ColourDesc mean = MeanColour({*a, *g});
  EXPECT_TRUE(mean.gray) << "a tie counts as gray";
  EXPECT_FALSE(MeanColour({*a, *a, *g}).gray);
  EXPECT_NEAR(Sim(MeanColour({*a, *a}), *a), 1, 1e-6);
  EXPECT_TRUE(MeanColour({}).upper.empty());
}

TEST(ColourTest, IsolationAllowsFivePercent) {
  const img::Rect box{0, 0, 100, 100};
  // 100 x 5 and 100 x 6 of another box over it.
  EXPECT_TRUE(Isolated(1, {{1, box}, {2, {0, 95, 100, 200}}}, box));
  EXPECT_FALSE(Isolated(1, {{1, box}, {2, {0, 94, 100, 200}}}, box));
  EXPECT_TRUE(Isolated(1, {{1, box}}, box)) << "its own box does not count";
}

TEST(ColourTest, NearOrEdges) {
  struct Case {
    Box exit, entry;
    bool near;
  } cases[] = {
      {{0.4f, 0.3f, 0.5f, 0.8f}, {0.55f, 0.3f, 0.65f, 0.8f}, true},  // feet 0.15 apart
      {{0.2f, 0.3f, 0.3f, 0.8f}, {0.5f, 0.3f, 0.6f, 0.8f}, false},   // 0.3 apart mid-frame
      {{0.0f, 0.3f, 0.1f, 0.8f}, {0.9f, 0.3f, 0.99f, 0.8f}, true},   // left and right edges
      {{0.0f, 0.3f, 0.1f, 0.8f}, {0.6f, 0.3f, 0.7f, 0.8f}, false},   // only one at an edge
  };
  for (const Case& c : cases) EXPECT_EQ(NearOrEdges(c.exit, c.entry), c.near);
}

TEST(ColourTest, SwapVerdicts) {
  img::RGB pic = Scene(200, 120);
  Figure(pic, {10, 10, 50, 100}, kRed, kRed);
  Figure(pic, {60, 10, 100, 100}, kBlue, kBlue);
  Figure(pic, {110, 10, 150, 100}, kWhite, kBlack);
  ColourDesc red = *DescribeColour(pic, {10, 10, 50, 100});
  ColourDesc blue = *DescribeColour(pic, {60, 10, 100, 100});
  ColourDesc gray = *DescribeColour(pic, {110, 10, 150, 100});
  EXPECT_EQ(SwapVerdict(red, blue, blue, red), 1);
  EXPECT_EQ(SwapVerdict(red, red, blue, blue), -1);
  EXPECT_EQ(SwapVerdict(red, red, red, red), 0) << "no advantage either way";
  EXPECT_EQ(SwapVerdict(red, blue, gray, red), 0) << "a gray person abstains";
}

}  // namespace
}  // namespace tavrel::vision::pipeline

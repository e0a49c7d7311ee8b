#include "vision/lock/object_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "vision/lock/descriptor.h"
#include "vision/lock/lock_state.h"
#include "vision/lock/lock_testing.h"

namespace tavrel::lock {
namespace {

img::RGB Flat(int64_t w, int64_t h, uint8_t r, uint8_t g, uint8_t b) {
  img::RGB p = img::RGB::Black(w, h);
  auto pix = p.mutable_pix();
  for (size_t i = 0; i + 2 < pix.size(); i += 3) {
    pix[i] = r;
    pix[i + 1] = g;
    pix[i + 2] = b;
  }
  return p;
}

TEST(AppearanceTest, GreyWorldGainsAndNeutralGainsForZeroSums) {
  const Gains g = GreyWorld(Flat(40, 30, 100, 50, 25));
  const double m = (100 + 50 + 25) / 3.0;
  EXPECT_FLOAT_EQ(g[0], float(m / 100));
  EXPECT_FLOAT_EQ(g[1], float(m / 50));
  EXPECT_FLOAT_EQ(g[2], float(m / 25));
  EXPECT_EQ(GreyWorld(Flat(40, 30, 100, 0, 25)), (Gains{1, 1, 1}));
  EXPECT_EQ(GreyWorld(img::RGB()), (Gains{1, 1, 1}));
  EXPECT_EQ(GreyWorld(img::RGB::Black(1, 1)), (Gains{1, 1, 1}));
  // Only every 11th pixel is read: colour elsewhere is not seen.
  img::RGB sparse = img::RGB::Black(22, 1);
  for (int x = 1; x < 22; ++x) {
    if (x != 11) sparse.mutable_pix()[size_t(x) * 3] = 255;
  }
  EXPECT_EQ(GreyWorld(sparse), (Gains{1, 1, 1}));
}

TEST(AppearanceTest, HueHistogramsOfPlainColours) {
  struct Case {
    const char* name;
    uint8_t r, g, b;
    std::vector<std::pair<int, float>> bins;  // non-zero bins
    float chroma;
  } cases[] = {
      {"red", 255, 0, 0, {{0, 1}}, 1},
      {"green", 0, 255, 0, {{6, 1}}, 1},
      {"yellow", 255, 255, 0, {{3, 1}}, 1},
      // hue 128/255 of a sixth: position 3 * 128 / 255 between bins 1 and 2
      {"orange", 255, 128, 0, {{1, float(1 - (3.0 * 128 / 255 - 1))}, {2, float(3.0 * 128 / 255 - 1)}}, 1},
      {"grey", 120, 120, 120, {}, 0},
      {"too dark", 28, 0, 0, {}, 0},
      // saturation (100 - 80) / 100 = 0.2: below the colour limit
      {"weak colour", 100, 80, 80, {}, 0},
  };
  for (const Case& c : cases) {
    // Gains of 1: the colours as painted.
    const img::RGB pic = Flat(96, 96, c.r, c.g, c.b);
    const Signature s = SignatureOf(pic, LumaOf(pic), false, {0, 0, 1, 1}, {1, 1, 1});
    ASSERT_EQ(s.hue.size(), size_t(kHueBins)) << c.name;
    std::vector<float> want(kHueBins, 0);
    for (const auto& [bin, v] : c.bins) want[size_t(bin)] = v;
    // 48 x 48 samples summed in 32 bits.
    for (int i = 0; i < kHueBins; ++i) EXPECT_NEAR(s.hue[size_t(i)], want[size_t(i)], 1e-4) << c.name << " " << i;
    EXPECT_NEAR(s.chroma, c.chroma, 1e-6) << c.name;
    EXPECT_EQ(s.grad.size(), kDescriptorSize);
  }
}

TEST(AppearanceTest, NightAndEmptyPicturesGiveGradientsOnly) {
  const img::RGB pic = Flat(64, 64, 255, 0, 0);
  const Signature night = SignatureOf(pic, LumaOf(pic), true, {0, 0, 1, 1}, {1, 1, 1});
  EXPECT_TRUE(night.hue.empty());
  EXPECT_EQ(night.chroma, 0);
  EXPECT_EQ(night.grad.size(), kDescriptorSize);
  const Signature none = SignatureOf(img::RGB(), Luma(), false, {0, 0, 1, 1}, {1, 1, 1});
  EXPECT_TRUE(none.hue.empty());
  EXPECT_EQ(none.grad.size(), kDescriptorSize);
}

TEST(AppearanceTest, TinyPicturesAndBadBoxesAreSampledInsideOnly) {
  const float nan = NAN;
  for (const int64_t side : {1, 2, 5}) {
    const img::RGB pic = Flat(side, side, 255, 0, 0);
    for (const Rect box : {Rect{0, 0, 1, 1}, Rect{-5, -5, 5, 5}, Rect{nan, nan, nan, nan}, Rect{0.9f, 0.9f, 0.1f, 0.1f},
                           Rect{1e30f, 1e30f, 1e31f, 1e31f}, Rect{-1e30f, 0, 1e30f, 1}}) {
      const Signature s = SignatureOf(pic, LumaOf(pic), false, box, {1, 1, 1});
      EXPECT_EQ(s.grad.size(), kDescriptorSize);
      EXPECT_LE(s.chroma, 1.0f);
    }
  }
}

// The colour sampling as the formula reads, one pixel at a time in
// doubles: the oracle of SignatureOf's hue and chroma.
std::pair<std::vector<float>, float> HueByFormula(const img::RGB& pic, const Rect& box, const Gains& gains) {
  const int64_t w = pic.w(), h = pic.h();
  auto clamp = [](double v, int64_t n) { return int64_t(std::clamp(v, 0.0, double(n))); };
  const int64_t x0 = clamp(double(box.x0) * double(w), w), x1 = clamp(double(box.x1) * double(w), w);
  const int64_t y0 = clamp(double(box.y0) * double(h), h), y1 = clamp(double(box.y1) * double(h), h);
  const int64_t step = std::max<int64_t>((x1 - x0) / 48, 1);
  std::vector<float> hue(kHueBins, 0.0f);
  double total = 0;
  int64_t count = 0;
  for (int64_t y = y0; y < y1; y += step) {
    for (int64_t x = x0; x < x1; x += step) {
      const uint8_t* p = pic.pix().data() + (y * w + x) * 3;
      const double r = double(gains[0]) * p[0], g = double(gains[1]) * p[1], b = double(gains[2]) * p[2];
      ++count;
      const double hi = std::max({r, g, b}), lo = std::min({r, g, b});
      if (hi < 30) continue;
      const double c = hi - lo, sat = c / hi;
      if (sat < 0.25) continue;
      double sixth = r == hi ? std::fmod((g - b) / c, 6.0) : g == hi ? (b - r) / c + 2 : (r - g) / c + 4;
      if (sixth < 0) sixth += 6;
      const double pos = sixth / 6 * kHueBins;
      const int k = int(pos) % kHueBins;
      const double f = pos - std::floor(pos), wgt = sat * sat;
      hue[size_t(k)] += float((1 - f) * wgt);
      hue[size_t((k + 1) % kHueBins)] += float(f * wgt);
      total += wgt;
    }
  }
  if (total > 0) {
    for (float& v : hue) v = float(v / total);
  }
  return {hue, float(total / double(std::max<int64_t>(count, 1)))};
}

TEST(AppearanceTest, HueHistogramsAreTheFormulasBitForBit) {
  // Noise in every colour, and gains as grey-world gives them.
  img::RGB pic = img::RGB::Black(331, 197);
  uint32_t v = 7;
  for (uint8_t& b : pic.mutable_pix()) {
    v = v * 1664525u + 1013904223u;
    b = uint8_t(v >> 24);
  }
  const Luma luma = LumaOf(pic);
  for (const Gains& gains : {Gains{1, 1, 1}, Gains{1.13f, 0.91f, 0.97f}}) {
    // Narrow and wide (every pixel, every 2nd, every 6th), tall, clipped.
    for (const Rect& box : {Rect{0.1f, 0.2f, 0.3f, 0.7f}, Rect{0.05f, 0.1f, 0.95f, 0.3f}, Rect{0.4f, 0, 0.43f, 1},
                            Rect{-0.2f, 0.5f, 0.4f, 1.3f}, Rect{0, 0, 1, 1}}) {
      const Signature s = SignatureOf(pic, luma, false, box, gains);
      const auto [hue, chroma] = HueByFormula(pic, box, gains);
      ASSERT_EQ(s.hue.size(), hue.size());
      for (size_t i = 0; i < hue.size(); ++i) EXPECT_EQ(s.hue[i], hue[i]) << box.x0 << " bin " << i;
      EXPECT_EQ(s.chroma, chroma) << box.x0;
    }
  }
}

Signature Sig(std::vector<float> hue, float chroma) {
  Signature s;
  s.grad = std::vector<float>(kDescriptorSize, 0);
  // Blocks of unit length: half the blocks agree between a and b below.
  for (size_t b = 0; b < 64; ++b) s.grad[b * 10] = 1;
  s.hue = std::move(hue);
  s.chroma = chroma;
  return s;
}

TEST(AppearanceTest, ColourWeighsUpToHalfAndIsScaledDownForGreyAgainstColourful) {
  std::vector<float> red(kHueBins, 0), blue(kHueBins, 0);
  red[0] = 1;
  blue[12] = 0.5f;
  blue[0] = 0.5f;
  Signature a = Sig(red, 0.05f);
  Signature b = Sig(blue, 0.05f);
  for (size_t blk = 0; blk < 32; ++blk) {
    b.grad[blk * 10] = 0;
    b.grad[blk * 10 + 1] = 1;
  }
  const float g = Similarity(a.grad, b.grad);
  ASSERT_FLOAT_EQ(g, 0.5f);
  struct Case {
    const char* name;
    float ca, cb;
    bool colour;
    float want;
  } cases[] = {
      {"both vivid: colour and gradients equally", 0.05f, 0.05f, true, 0.5f * g + 0.5f * 0.5f},
      {"both grey: gradients alone", 0, 0, true, g},
      {"one without colour", 0.05f, 0.05f, false, g},
      // cmax 0.02: colour weighs 0.25
      {"mildly coloured", 0.02f, 0.02f, true, 0.75f * g + 0.25f * 0.5f},
      // ratio 0.01 / 0.05 = 0.2 < 0.4: the colour part halves
      {"grey against colourful", 0.01f, 0.05f, true, 0.5f * g + 0.5f * (0.5f * 0.2f / 0.4f)},
      {"ratio exactly 0.4 is not scaled", 0.02f, 0.05f, true, 0.5f * g + 0.5f * 0.5f},
  };
  for (const Case& c : cases) {
    a.chroma = c.ca;
    b.chroma = c.cb;
    Signature seen = b;
    if (!c.colour) seen.hue.clear();
    EXPECT_NEAR(Match(a, seen), c.want, 1e-6) << c.name;
    EXPECT_NEAR(Match(seen, a), c.want, 1e-6) << c.name;
  }
}

TEST(AppearanceTest, TheBestMatchOfManyIsTheBestOfEachMatch) {
  // More signatures than are compared side by side at once, with and
  // without colour, each grad a little different.
  std::vector<Signature> stored;
  for (int k = 0; k < 11; ++k) {
    std::vector<float> hue(kHueBins, 0);
    hue[size_t(k) % kHueBins] = 1;
    Signature s = Sig(k % 4 == 1 ? std::vector<float>{} : hue, 0.01f * float(k));
    for (size_t i = 0; i < s.grad.size(); i += size_t(k) + 3) s.grad[i] += 0.1f * float(k);
    stored.push_back(s);
  }
  std::vector<float> hue(kHueBins, 0);
  hue[3] = 1;
  Signature seen = Sig(hue, 0.03f);
  for (size_t i = 0; i < seen.grad.size(); i += 5) seen.grad[i] = 0.7f;
  for (const size_t n : {0, 1, 8, 9, 11}) {
    const std::span<const Signature> some(stored.data(), n);
    float colour = 0, grads = 0;
    for (const Signature& s : some) {
      colour = std::max(colour, Match(s, seen));
      grads = std::max(grads, Similarity(s.grad, seen.grad));
    }
    EXPECT_EQ(BestMatch(some, seen, false), colour) << n;
    EXPECT_EQ(BestMatch(some, seen, true), grads) << n;
  }
}

TEST(AppearanceTest, IdentityAtNightComparesGradientsOfDaySignaturesWhenNoNightOneIsKept) {
  std::vector<float> red(kHueBins, 0), blue(kHueBins, 0);
  red[0] = 1;
  blue[12] = 1;
  ObjState obj = NewObjState({0, 0, 1, 1});
  EXPECT_EQ(obj.IdentityOf(false, Sig(red, 0.05f)), 0);  // nothing learned
  obj.sigs[0] = {Sig(red, 0.05f)};
  // By day the colours differ: only the gradient half counts.
  EXPECT_NEAR(obj.IdentityOf(false, Sig(blue, 0.05f)), 0.5f, 1e-6);
  // At night the day signature's gradients alone: all blocks agree.
  EXPECT_NEAR(obj.IdentityOf(true, Sig({}, 0)), 1.0f, 1e-6);
  // A night signature, once kept, is the one compared.
  Signature night = Sig({}, 0);
  for (size_t b = 0; b < 64; ++b) std::swap(night.grad[b * 10], night.grad[b * 10 + 1]);
  obj.sigs[1] = {night};
  EXPECT_NEAR(obj.IdentityOf(true, Sig({}, 0)), 0.0f, 1e-6);
}

TEST(AppearanceTest, LimitsFollowTheSceneFromTwentySamples) {
  ObjState obj = NewObjState({0, 0, 1, 1});
  obj.env_iou.assign(19, 0.75f);
  obj.env_meter.assign(19, 0.1f);
  EXPECT_EQ(LimitsOf(obj, Sensitivity::kMedium).iou, 0.7f);
  EXPECT_EQ(LimitsOf(obj, Sensitivity::kMedium).meters, 0.15);
  obj.env_iou.push_back(0.75f);
  obj.env_meter.push_back(0.1f);
  EXPECT_FLOAT_EQ(LimitsOf(obj, Sensitivity::kMedium).iou, 0.65f);
  EXPECT_FLOAT_EQ(float(LimitsOf(obj, Sensitivity::kMedium).meters), 0.2f);
  // A steady scene never tightens them.
  obj.env_iou.assign(20, 1.0f);
  obj.env_meter.assign(20, 0.0f);
  EXPECT_EQ(LimitsOf(obj, Sensitivity::kLow).iou, 0.5f);
  EXPECT_EQ(LimitsOf(obj, Sensitivity::kHigh).meters, 0.08);
}

TEST(AppearanceTest, QuantileAndMedianBox) {
  const std::vector<float> v{5, 1, 4, 2, 3};
  EXPECT_EQ(Quantile(v, 0), 1);
  EXPECT_EQ(Quantile(v, 0.5), 3);
  EXPECT_EQ(Quantile(v, 0.99), 5);
  EXPECT_EQ(Quantile(v, 1), 5);
  const std::vector<Rect> boxes{{0, 0, 3, 3}, {1, 2, 5, 4}, {2, 1, 4, 5}};
  EXPECT_EQ(MedianRect(boxes), (Rect{1, 1, 4, 4}));
}

TEST(AppearanceTest, DisplacementIsJudgedInMetresOrInHomeDiagonals) {
  const Rect home{0.4f, 0.4f, 0.5f, 0.6f};  // 64 x 72 px of 640 x 360
  struct Case {
    const char* name;
    const char* cls;
    Rect seen;
    Sensitivity sens;
    bool displaced;
  } cases[] = {
      // 0.2 diagonals to the side, no height for a tv: by diagonals
      {"tv 0.2 diagonals, medium", "tv", Shifted(home, 0.2f * 96.33f / 640, 0), Sensitivity::kMedium, true},
      {"tv 0.1 diagonals, medium", "tv", Shifted(home, 0.1f * 96.33f / 640, 0), Sensitivity::kMedium, false},
      {"tv 0.2 diagonals, low", "tv", Shifted(home, 0.2f * 96.33f / 640, 0), Sensitivity::kLow, false},
      // a bicycle 1 m (72 px) to the side, no overlap
      {"bicycle 1 m, low", "bicycle", Shifted(home, 72.0f / 640, 0), Sensitivity::kLow, true},
      {"bicycle 1 m, medium", "bicycle", Shifted(home, 72.0f / 640, 0), Sensitivity::kMedium, true},
      {"bicycle 1 m, high", "bicycle", Shifted(home, 72.0f / 640, 0), Sensitivity::kHigh, true},
      {"bicycle barely moved", "bicycle", Shifted(home, 1.0f / 640, 0), Sensitivity::kHigh, false},
  };
  for (const Case& c : cases) {
    Lock def = testing::ObjectLock("a", home, c.cls);
    def.sensitivity = c.sens;
    const ObjState obj = NewObjState(home);
    const Displacement d = DisplacementOf(c.cls, 640, 360, home, c.seen);
    EXPECT_EQ(Displaced(obj, def, c.seen.IoU(home), d.frac, d.meters), c.displaced) << c.name;
  }
  const Displacement d = DisplacementOf("bicycle", 640, 360, home, Shifted(home, 72.0f / 640, 0));
  EXPECT_NEAR(d.meters, 1.0, 1e-4);
  EXPECT_NEAR(d.frac, 72 / std::hypot(64.0, 72.0), 1e-4);
}

TEST(AppearanceTest, SizeLikeStopsAtOnePointSixEitherWay) {
  const Rect home{0, 0, 0.125f, 0.125f};  // powers of two: the ratios come out exact
  EXPECT_TRUE(SizeLike({0, 0, 0.125f * 1.59f, 0.125f}, home));
  EXPECT_FALSE(SizeLike({0, 0, 0.125f * 1.6f, 0.125f}, home));
  EXPECT_TRUE(SizeLike({0, 0, 0.125f, 0.125f * 0.626f}, home));
  EXPECT_FALSE(SizeLike({0, 0, 0.125f, 0.125f * 0.625f}, home));
  EXPECT_FALSE(SizeLike({0, 0, 0.1f, 0.1f}, {0, 0, 0, 0}));
}

TEST(AppearanceTest, ReferencesWiderThan960PixelsAreReducedTo640First) {
  struct Case {
    int64_t w, h;
    int64_t used_w, used_h;
  } cases[] = {{1920, 1080, 640, 360}, {961, 541, 640, 360}, {960, 540, 960, 540}, {2000, 1, 640, 1}};
  const Rect home{0.3f, 0.3f, 0.6f, 0.7f};
  for (const Case& c : cases) {
    testing::Scene scene;
    scene.w = c.w;
    scene.h = c.h;
    scene.objects = {{home, {30, 200, 40}}};
    const img::RGB pic = scene.Paint();
    LockState s = NewState(testing::ObjectLock("a", home, "chair"), 1);
    s.SeedObject(pic, false, 42);
    const img::RGB used = c.used_w == c.w ? pic.Clone() : pic.Resize(c.used_w, c.used_h);
    ASSERT_EQ(used.w(), c.used_w);
    const Signature want = SignatureOf(used, LumaOf(used), false, home, GreyWorld(used));
    ASSERT_EQ(s.obj->sigs[0].size(), 1u);
    EXPECT_EQ(s.obj->sigs[0][0].grad, want.grad) << c.w;
    EXPECT_EQ(s.obj->sigs[0][0].hue, want.hue) << c.w;
    EXPECT_EQ(s.obj->sigs[0][0].at_ms, 42);
  }
}

}  // namespace
}  // namespace tavrel::lock

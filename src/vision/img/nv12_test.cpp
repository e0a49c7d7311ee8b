#include "vision/img/nv12.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "vision/img/picture_testing.h"

namespace tavrel::img {
namespace {

using testing::FlatNv12;
using testing::NoiseNv12;

TEST(Nv12Test, ConstructorChecksSidesAndBufferLength) {
  EXPECT_TRUE(NV12::FromBuffer(4, 2, base::Bytes(12)));
  EXPECT_FALSE(NV12::FromBuffer(4, 2, base::Bytes(11)));
  EXPECT_FALSE(NV12::FromBuffer(3, 2, base::Bytes(9)));  // odd side
  EXPECT_FALSE(NV12::FromBuffer(-4, -2, base::Bytes(12)));
  EXPECT_FALSE(NV12::FromBuffer(int64_t{1} << 62, 2, base::Bytes()));
  NV12 a = NoiseNv12(4, 2);
  EXPECT_EQ(a.y().size(), 8u);
  EXPECT_EQ(a.uv().size(), 4u);
  EXPECT_EQ(a.uv().data(), a.y().data() + 8);  // one buffer, chroma right after luma
  NV12 b = std::move(a);
  EXPECT_EQ(a.w(), 0);  // NOLINT(bugprone-use-after-move): the state is the contract
  EXPECT_TRUE(a.RGB().empty());
  EXPECT_EQ(std::move(b).Release().size(), 12u);
}

TEST(Nv12Test, CropRgbRoundsTheFarEdgesUp) {
  const NV12 src = NoiseNv12(100, 100);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    Rect box;
    int64_t w, h;
  };
  const Case cases[] = {
      {{10.7f, 0, 20.3f, 10}, 11, 10},  // columns 10..20
      {{0, 0, 100, 100}, 100, 100},    {{99.5f, 0, 1e30f, 3}, 1, 3},
      {{50, 50, 40, 60}, 0, 10},  // nothing left across: that side is 0
      {{nan, nan, nan, nan}, 0, 0},    {{-1e30f, -1e30f, -1e30f, 5}, 0, 5},
  };
  for (const auto& c : cases) {
    const RGB out = src.CropRGB(c.box);
    EXPECT_EQ(out.w(), c.w) << c.box.x0;
    EXPECT_EQ(out.h(), c.h) << c.box.x0;
  }
  // The crop is the same pixels as the whole picture's conversion.
  const RGB all = src.RGB();
  const RGB part = src.CropRGB(Rect{10.7f, 3, 20.3f, 9});
  for (int64_t y = 0; y < part.h(); ++y) {
    for (int64_t x = 0; x < part.w(); ++x) {
      ASSERT_EQ(0, std::memcmp(part.pix().data() + (y * part.w() + x) * 3,
                               all.pix().data() + ((3 + y) * 100 + 10 + x) * 3, 3));
    }
  }
}

TEST(Nv12Test, StudioRangeEndsMapToBlackAndWhite) {
  struct Case {
    uint8_t y, cb, cr;
    uint8_t r, g, b;
  };
  const Case cases[] = {
      {16, 128, 128, 0, 0, 0},
      {235, 128, 128, 255, 255, 255},
      {0, 0, 0, 0, 135, 0},  // clamped below: G = 34784 >> 8
      {255, 255, 255, 255, 125, 255},
      // BT.601 red (studio 81, 90, 240) comes back near full red.
      {81, 90, 240, 255, 0, 0},
  };
  for (const auto& c : cases) {
    const RGB out = FlatNv12(2, 2, c.y, c.cb, c.cr).RGB();
    EXPECT_EQ(out.pix()[0], c.r) << int(c.y);
    EXPECT_EQ(out.pix()[1], c.g) << int(c.y);
    EXPECT_EQ(out.pix()[2], c.b) << int(c.y);
  }
}

TEST(Nv12Test, CropRgbTakesTheChromaPairOfEach2x2Block) {
  base::Bytes buf(*Nv12Bytes(4, 2), 128);
  // Right block: Cb 200, Cr 60; left block neutral.
  buf[8 + 2] = 200;
  buf[8 + 3] = 60;
  const RGB out = NV12::FromBuffer(4, 2, std::move(buf))->RGB();
  for (int64_t x = 0; x < 4; ++x) {
    const uint8_t* p = out.pix().data() + x * 3;
    const bool tinted = x >= 2;
    EXPECT_EQ(p[0] != p[2], tinted) << x;
  }
  // Column 3 starts a crop at an odd offset and still reads its own pair.
  const RGB one = NoiseNv12(4, 2).CropRGB(Rect{3, 1, 4, 2});
  const RGB all = NoiseNv12(4, 2).RGB();
  EXPECT_EQ(0, std::memcmp(one.pix().data(), all.pix().data() + (4 + 3) * 3, 3));
}

TEST(Nv12Test, YCbCrScalesTheLongerSideDown) {
  struct Case {
    int64_t w, h, max_side, want_w, want_h;
  };
  const Case cases[] = {
      {640, 360, 0, 640, 360},   {640, 360, -5, 640, 360}, {640, 360, 640, 640, 360}, {640, 360, 1000, 640, 360},
      {640, 360, 320, 320, 180}, {640, 360, 1, 2, 2},      {360, 640, 100, 56, 100},  {642, 360, 321, 321, 180},
  };
  for (const auto& c : cases) {
    const YCbCrImage out = NoiseNv12(c.w, c.h).YCbCr(c.max_side);
    EXPECT_EQ(out.w, c.want_w) << c.w << "x" << c.h << " to " << c.max_side;
    EXPECT_EQ(out.h, c.want_h);
    EXPECT_TRUE(out.Consistent());  // odd sides get ceil(w/2) chroma
  }
}

TEST(Nv12Test, YCbCrExpandsStudioRangeToFullRange) {
  struct Case {
    uint8_t in, luma, chroma;
  };
  // luma[i] = clamp((255 i - 3971) / 219), chroma[i] = clamp((255 i - 32528) / 224 + 128)
  // 17: chroma (4335 - 32528) / 224 truncates to -125, not down to -126.
  const Case cases[] = {{16, 0, 1},      {235, 255, 250}, {128, 130, 128}, {0, 0, 0},
                        {255, 255, 255}, {17, 1, 3},      {240, 255, 255}, {20, 5, 6}};
  for (const auto& c : cases) {
    const YCbCrImage out = FlatNv12(8, 4, c.in, c.in, c.in).YCbCr(4);
    EXPECT_EQ(out.y[0], c.luma) << int(c.in);
    EXPECT_EQ(out.cb[0], c.chroma) << int(c.in);
    EXPECT_EQ(out.cr[0], c.chroma) << int(c.in);
  }
}

// resample by its definition, one sample at a time.
uint8_t ResampleRef(std::span<const uint8_t> src, int64_t sw, int64_t sh, int step, int offset, int64_t dw, int64_t dh,
                    int64_t i, int64_t j, bool luma) {
  const double p = std::max(0.0, (i + 0.5) * double(sw) / double(dw) - 0.5);
  const int64_t index = std::min(int64_t(p), sw - 1);
  const int64_t wx = int64_t((p - double(index)) * 256);
  const double q = std::max(0.0, (j + 0.5) * double(sh) / double(dh) - 0.5);
  const int64_t r0 = std::min(int64_t(q), sh - 1), r1 = std::min(r0 + 1, sh - 1);
  const int64_t wy = int64_t((q - double(r0)) * 256);
  auto s = [&](int64_t r, int64_t c) { return int64_t(src[size_t(r * sw * step + c)]); };
  const int64_t c0 = offset + step * index, c1 = offset + step * std::min(index + 1, sw - 1);
  const int64_t top = s(r0, c0) * (256 - wx) + s(r0, c1) * wx;
  const int64_t bottom = s(r1, c0) * (256 - wx) + s(r1, c1) * wx;
  const int64_t v = (top * (256 - wy) + bottom * wy + 32768) >> 16;
  return uint8_t(luma ? std::clamp<int64_t>((255 * v - 3971) / 219, 0, 255)
                      : std::clamp<int64_t>((255 * v - 32528) / 224 + 128, 0, 255));
}

TEST(Nv12Test, YCbCrPlanesFollowTheFixedPointResample) {
  const NV12 src = NoiseNv12(640, 360);
  for (int64_t side : {320, 211, 640}) {
    const YCbCrImage out = src.YCbCr(side);
    const int64_t cw = out.chroma_w(), ch = out.chroma_h();
    for (int64_t j = 0; j < out.h; j += 3) {
      for (int64_t i = 0; i < out.w; i += 3) {
        ASSERT_EQ(out.y[size_t(j * out.w + i)], ResampleRef(src.y(), 640, 360, 1, 0, out.w, out.h, i, j, true))
            << side << " " << i << "," << j;
      }
    }
    for (int64_t j = 0; j < ch; j += 2) {
      for (int64_t i = 0; i < cw; i += 2) {
        ASSERT_EQ(out.cb[size_t(j * cw + i)], ResampleRef(src.uv(), 320, 180, 2, 0, cw, ch, i, j, false));
        ASSERT_EQ(out.cr[size_t(j * cw + i)], ResampleRef(src.uv(), 320, 180, 2, 1, cw, ch, i, j, false));
      }
    }
  }
}

}  // namespace
}  // namespace tavrel::img

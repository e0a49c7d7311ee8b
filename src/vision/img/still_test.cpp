#include "vision/img/still.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "vision/img/picture_testing.h"
#include "vision/img/still_testing.h"

namespace tavrel::img {
namespace {

using testing::MakeJpeg;
using testing::MakePng;
using testing::NoiseRgb;
using testing::PngSpec;
using testing::WithJpegSize;

constexpr int64_t k4Mp = 4'000'000;

// T.871 in double precision, as the standard writes it, rounded and clamped.
uint8_t Round255(double v) { return uint8_t(std::clamp(std::floor(v + 0.5), 0.0, 255.0)); }
void T871(int y, int cb, int cr, uint8_t* out) {
  out[0] = Round255(y + 1.402 * (cr - 128));
  out[1] = Round255(y - 0.344136 * (cb - 128) - 0.714136 * (cr - 128));
  out[2] = Round255(y + 1.772 * (cb - 128));
}

TEST(StillTest, JfifConversionEqualsDoublePrecisionForEveryInput) {
  for (int y = 0; y < 256; ++y) {
    for (int cb = 0; cb < 256; ++cb) {
      for (int cr = 0; cr < 256; ++cr) {
        uint8_t got[3], want[3];
        JfifToRgb(uint8_t(y), uint8_t(cb), uint8_t(cr), got);
        T871(y, cb, cr, want);
        ASSERT_TRUE(got[0] == want[0] && got[1] == want[1] && got[2] == want[2]) << y << " " << cb << " " << cr;
      }
    }
  }
}

// Every pixel of FromJpegPlanes(p) is JfifToRgb of its luma and chroma
// samples (one chroma sample per h_factor x v_factor pixels).
void ExpectConvertsAsItsSamples(const JpegPlanes& p) {
  const RGB rgb = FromJpegPlanes(p);
  ASSERT_EQ(rgb.w(), p.w);
  for (int64_t y = 0; y < p.h; ++y) {
    for (int64_t x = 0; x < p.w; ++x) {
      const size_t at = size_t(y / p.v_factor * p.plane_w[1] + x / p.h_factor);
      uint8_t want[3];
      JfifToRgb(p.planes[0][size_t(y * p.w + x)], p.planes[1][at], p.planes[2][at], want);
      ASSERT_EQ(0, std::memcmp(rgb.pix().data() + (y * p.w + x) * 3, want, 3))
          << p.h_factor << " " << x << "," << y;
    }
  }
}

TEST(StillTest, PlanesOfEveryChromaPairConvertAsTheirSamplesDo) {
  // Every (cb, cr) under three lumas each, with a chroma sample per pixel
  // and per 2 x 2 pixels, at widths that leave a tail after the sixteens.
  for (const int factor : {1, 2}) {
    for (const int64_t w : {256, 250}) {
      JpegPlanes p;
      p.w = w * factor;
      p.h = 256 * 3 * factor;
      p.components = 3;
      p.h_factor = p.v_factor = factor;
      p.plane_w = {p.w, w, w};
      p.plane_h = {p.h, 256 * 3, 256 * 3};
      p.planes[0].resize(size_t(p.w * p.h));
      for (size_t i = 0; i < p.planes[0].size(); ++i) p.planes[0][i] = uint8_t(i * 7 % 251 + i / 4096);
      for (int c = 1; c < 3; ++c) p.planes[size_t(c)].resize(size_t(w * 256 * 3));
      for (int64_t y = 0; y < 256 * 3; ++y) {
        for (int64_t x = 0; x < w; ++x) {
          p.planes[1][size_t(y * w + x)] = uint8_t(x + (w == 250 ? y / 256 * 3 : 0));
          p.planes[2][size_t(y * w + x)] = uint8_t(y % 256);
        }
      }
      ExpectConvertsAsItsSamples(p);
    }
  }
}

// The one chroma pair whose double sum and exact fraction round apart
// under some lumas (cb 78, cr 178: a green tie), only in the samples after
// the last full group of a row, under every luma, with a sample per pixel
// and per 2 x 2 pixels.
TEST(StillTest, ATieInTheLastSamplesOfARowConvertsAsItsSampleDoes) {
  for (const int factor : {1, 2}) {
    constexpr int64_t kSamples = 19;
    JpegPlanes p;
    p.w = kSamples * factor;
    p.h = 256 * factor;
    p.components = 3;
    p.h_factor = p.v_factor = factor;
    p.plane_w = {p.w, kSamples, kSamples};
    p.plane_h = {p.h, 256, 256};
    p.planes[0].resize(size_t(p.w * p.h));
    for (int64_t y = 0; y < p.h; ++y) {
      for (int64_t x = 0; x < p.w; ++x) p.planes[0][size_t(y * p.w + x)] = uint8_t(y / factor);
    }
    for (int c = 1; c < 3; ++c) p.planes[size_t(c)].assign(size_t(kSamples * 256), 128);
    for (int64_t y = 0; y < 256; ++y) {
      for (int64_t x = 16; x < kSamples; ++x) {
        p.planes[1][size_t(y * kSamples + x)] = 78;
        p.planes[2][size_t(y * kSamples + x)] = 178;
      }
    }
    ExpectConvertsAsItsSamples(p);
  }
}

// A smooth picture with detail, so chroma subsampling matters.
RGB Gradient(int64_t w, int64_t h) {
  RGB p = RGB::Black(w, h);
  auto pix = p.mutable_pix();
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      uint8_t* q = pix.data() + (y * w + x) * 3;
      q[0] = uint8_t(x * 255 / std::max<int64_t>(1, w - 1));
      q[1] = uint8_t(y * 255 / std::max<int64_t>(1, h - 1));
      q[2] = uint8_t(((x / 3) % 2) * 200 + 20);
    }
  }
  return p;
}

TEST(StillTest, JpegTakesTheChromaSampleItsSubsamplingAssigns) {
  struct Case {
    int subsamp, h_factor, v_factor;
  };
  const Case cases[] = {{TJSAMP_444, 1, 1}, {TJSAMP_422, 2, 1}, {TJSAMP_420, 2, 2},
                        {TJSAMP_440, 1, 2}, {TJSAMP_411, 4, 1}, {TJSAMP_GRAY, 1, 1}};
  for (const auto& c : cases) {
    for (auto [w, h] : {std::pair{33, 17}, std::pair{1, 1}, std::pair{64, 48}, std::pair{7, 2}}) {
      const base::Bytes jpeg = MakeJpeg(Gradient(w, h), c.subsamp);
      const auto planes = DecodeJpegPlanes(jpeg, k4Mp);
      ASSERT_TRUE(planes) << c.subsamp;
      EXPECT_EQ(planes->h_factor, c.h_factor);
      EXPECT_EQ(planes->v_factor, c.v_factor);
      const auto rgb = FromImage(jpeg, k4Mp);
      ASSERT_TRUE(rgb);
      ASSERT_EQ(rgb->w(), w);
      ASSERT_EQ(rgb->h(), h);
      for (int64_t y = 0; y < h; ++y) {
        for (int64_t x = 0; x < w; ++x) {
          const uint8_t luma = planes->planes[0][size_t(y * planes->plane_w[0] + x)];
          uint8_t want[3] = {luma, luma, luma};
          if (planes->components == 3) {
            const size_t at = size_t((y / c.v_factor) * planes->plane_w[1] + x / c.h_factor);
            T871(luma, planes->planes[1][at], planes->planes[2][at], want);
          }
          ASSERT_EQ(0, std::memcmp(rgb->pix().data() + (y * w + x) * 3, want, 3))
              << "subsamp " << c.subsamp << " " << w << "x" << h << " at " << x << "," << y;
        }
      }
    }
  }
}

TEST(StillTest, CmykJpegsTakeTheOtherPath) {
  const int w = 9, h = 5;
  base::Bytes cmyk(size_t(w) * h * 4);
  for (size_t i = 0; i < cmyk.size(); i += 4) {
    cmyk[i] = 255;  // as libjpeg hands Adobe CMYK out: 255 is no ink
    cmyk[i + 1] = 128;
    cmyk[i + 2] = 0;
    cmyk[i + 3] = 255;
  }
  const base::Bytes jpeg = MakeJpeg(cmyk.data(), w, h, TJSAMP_444, true, 100);
  EXPECT_FALSE(DecodeJpegPlanes(jpeg, k4Mp));  // no YCbCr planes to give
  const auto rgb = FromImage(jpeg, k4Mp);
  ASSERT_TRUE(rgb);
  ASSERT_EQ(rgb->w(), w);
  EXPECT_NEAR(rgb->pix()[0], 255, 3);
  EXPECT_NEAR(rgb->pix()[1], 128, 3);
  EXPECT_NEAR(rgb->pix()[2], 0, 3);
}

TEST(StillTest, HeaderReaderGivesSizesWithoutDecoding) {
  const base::Bytes jpeg = MakeJpeg(NoiseRgb(31, 7), TJSAMP_420);
  PngSpec s;
  s.w = 5;
  s.h = 300;
  s.rows.assign(300, base::Bytes(15, 9));
  const base::Bytes png = MakePng(s);
  struct Case {
    base::Bytes bytes;
    bool ok;
    StillFormat format;
    int64_t w, h;
  };
  const Case cases[] = {
      {jpeg, true, StillFormat::kJpeg, 31, 7},
      {png, true, StillFormat::kPng, 5, 300},
      {base::Bytes(jpeg.begin(), jpeg.end() - 40), true, StillFormat::kJpeg, 31, 7},  // headers intact
      {base::Bytes(png.begin(), png.end() - 20), true, StillFormat::kPng, 5, 300},
      {base::Bytes(jpeg.begin(), jpeg.begin() + 20), false, {}, 0, 0},
      {base::Bytes(png.begin(), png.begin() + 20), false, {}, 0, 0},
      {base::Bytes{'G', 'I', 'F', '8', '9', 'a'}, false, {}, 0, 0},
      {base::Bytes{}, false, {}, 0, 0},
  };
  for (const auto& c : cases) {
    const auto hd = ReadStillHeader(c.bytes);
    ASSERT_EQ(hd.has_value(), c.ok) << c.bytes.size();
    if (!hd) continue;
    EXPECT_EQ(hd->format, c.format);
    EXPECT_EQ(hd->w, c.w);
    EXPECT_EQ(hd->h, c.h);
  }
}

TEST(StillTest, PixelLimitRefusesBeforeDecoding) {
  const base::Bytes jpeg = MakeJpeg(NoiseRgb(64, 64), TJSAMP_420);
  EXPECT_TRUE(FromImage(jpeg, 4096));
  EXPECT_FALSE(FromImage(jpeg, 4095));
  EXPECT_FALSE(DecodeJpegPlanes(jpeg, 4095));
  // A lying 60000 x 60000 header would need 10 GiB of RGB.
  const base::Bytes huge = WithJpegSize(jpeg, 60000, 60000);
  ASSERT_TRUE(ReadStillHeader(huge));
  EXPECT_EQ(ReadStillHeader(huge)->w, 60000);
  EXPECT_FALSE(FromImage(huge, k4Mp));
  EXPECT_FALSE(DecodeJpegPlanes(huge, k4Mp));
  // 65535 is beyond what libjpeg reads at all.
  const base::Bytes widest = WithJpegSize(jpeg, 65535, 65535);
  EXPECT_FALSE(ReadStillHeader(widest));
  EXPECT_FALSE(FromImage(widest, int64_t{1} << 40));

  PngSpec s;
  s.w = 3000;
  s.h = 2000;
  s.color_type = PNG_COLOR_TYPE_GRAY;
  s.rows.assign(2000, base::Bytes(3000, 7));
  const base::Bytes png = MakePng(s);
  EXPECT_FALSE(FromImage(png, k4Mp));
  EXPECT_TRUE(FromImage(png, 6'000'000));
}

TEST(StillTest, NearDecodingTakesTheSmallestScaleStillLargeEnough) {
  const base::Bytes jpeg = MakeJpeg(NoiseRgb(2000, 1000), TJSAMP_420);
  const struct {
    int64_t near, w, h;
  } cases[] = {
      {320, 500, 250},    // 1/4: 1/8 would give 250 on the longer side
      {250, 250, 125},    // 1/8 exactly
      {1001, 1250, 625},  // 5/8
      {2000, 2000, 1000},
      {5000, 2000, 1000},  // never enlarged
  };
  for (const auto& c : cases) {
    const auto got = FromImageNear(jpeg, k4Mp, c.near);
    ASSERT_TRUE(got) << c.near;
    EXPECT_EQ(got->w(), c.w) << c.near;
    EXPECT_EQ(got->h(), c.h) << c.near;
  }
  // The limit counts the full size; a PNG comes whole.
  EXPECT_FALSE(FromImageNear(jpeg, 1'999'999, 320));
  EXPECT_FALSE(FromImageNear(WithJpegSize(jpeg, 60000, 60000), k4Mp, 320));
  PngSpec s;
  s.w = 640;
  s.h = 20;
  s.color_type = PNG_COLOR_TYPE_GRAY;
  s.rows.assign(20, base::Bytes(640, 7));
  const auto png = FromImageNear(MakePng(s), k4Mp, 320);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->w(), 640);
  EXPECT_FALSE(FromImageNear(base::Bytes{0xff, 0xd8, 0xff, 0xe0}, k4Mp, 320));
}

TEST(StillTest, DamagedFilesGiveNothingOrWhatWasReadable) {
  const base::Bytes jpeg = MakeJpeg(NoiseRgb(40, 30), TJSAMP_420);
  // A truncated JPEG decodes with a warning: the rest is filled in.
  const auto cut = FromImage(base::Bytes(jpeg.begin(), jpeg.begin() + ptrdiff_t(jpeg.size() / 2)), k4Mp);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->w(), 40);
  PngSpec s;
  s.w = 40;
  s.h = 30;
  s.rows.assign(30, base::Bytes(120, 50));
  const base::Bytes png = MakePng(s);
  EXPECT_FALSE(FromImage(base::Bytes(png.begin(), png.begin() + ptrdiff_t(png.size() - 20)), k4Mp));
  base::Bytes bad_crc = png;
  bad_crc[40] ^= 0x55;  // inside IDAT
  EXPECT_FALSE(FromImage(bad_crc, k4Mp));
  EXPECT_FALSE(FromImage(base::Bytes{0xff, 0xd8, 0xff}, k4Mp));
  EXPECT_FALSE(FromImage(base::Bytes{}, k4Mp));
}

TEST(StillTest, ProgressiveJpegsWithEndlessScansAreRefused) {
  const RGB noise = NoiseRgb(64, 48);
  Tj tj(tjInitCompress());
  TjBuffer out;
  ASSERT_EQ(0, tjCompress2(tj.get(), noise.pix().data(), 64, 0, 48, TJPF_RGB, &out.data, &out.size, TJSAMP_420, 80,
                           TJFLAG_PROGRESSIVE));
  const base::Bytes progressive(out.data, out.data + out.size);
  ASSERT_TRUE(FromImage(progressive, k4Mp));
  // The last scan again and again: each repeat is only a warning to libjpeg.
  size_t last_scan = 0;
  for (size_t i = 0; i + 1 < progressive.size(); ++i) {
    if (progressive[i] == 0xff && progressive[i + 1] == 0xda) last_scan = i;
  }
  const size_t eoi = progressive.size() - 2;
  base::Bytes bomb(progressive.begin(), progressive.begin() + ptrdiff_t(eoi));
  for (int i = 0; i < 600; ++i)
    bomb.insert(bomb.end(), progressive.begin() + ptrdiff_t(last_scan), progressive.begin() + ptrdiff_t(eoi));
  bomb.insert(bomb.end(), {0xff, 0xd9});
  EXPECT_FALSE(FromImage(bomb, k4Mp));
  EXPECT_FALSE(DecodeJpegPlanes(bomb, k4Mp));
}

TEST(StillTest, PngFormsComeOutAsTheirRgbaCanvas) {
  auto decode = [](const PngSpec& s) {
    auto rgb = FromImage(MakePng(s), k4Mp);
    if (!rgb) throw std::runtime_error("no decode");
    return base::Bytes(rgb->pix().begin(), rgb->pix().end());
  };
  PngSpec rgb8;
  rgb8.w = 2;
  rgb8.rows = {{10, 20, 30, 40, 50, 60}};
  EXPECT_EQ(decode(rgb8), (base::Bytes{10, 20, 30, 40, 50, 60}));

  PngSpec grey;
  grey.w = 3;
  grey.color_type = PNG_COLOR_TYPE_GRAY;
  grey.rows = {{0, 128, 255}};
  EXPECT_EQ(decode(grey), (base::Bytes{0, 0, 0, 128, 128, 128, 255, 255, 255}));

  PngSpec grey2 = grey;  // 2-bit grey: 0, 1, 2, 3 scale to 0, 85, 170, 255
  grey2.w = 4;
  grey2.bit_depth = 2;
  grey2.rows = {{0b00011011}};
  EXPECT_EQ(decode(grey2), (base::Bytes{0, 0, 0, 85, 85, 85, 170, 170, 170, 255, 255, 255}));

  PngSpec deep;  // 16 bits: the high byte of the premultiplied value
  deep.w = 1;
  deep.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
  deep.bit_depth = 16;
  deep.rows = {{0x12, 0x34, 0xff, 0xff, 0x80, 0x00, 0x80, 0x00}};  // alpha 0x8000
  const uint8_t r = uint8_t((0x1234u * 0x8000u / 0xffff) >> 8), g = uint8_t((0xffffu * 0x8000u / 0xffff) >> 8),
                b = uint8_t((0x8000u * 0x8000u / 0xffff) >> 8);
  EXPECT_EQ(decode(deep), (base::Bytes{r, g, b}));

  PngSpec pal;  // palette with transparency: a transparent entry becomes black
  pal.w = 3;
  pal.color_type = PNG_COLOR_TYPE_PALETTE;
  pal.palette = {{200, 100, 50}, {10, 20, 30}, {255, 255, 255}};
  pal.trns = {0, 255, 128};
  pal.rows = {{0, 1, 2}};
  const uint8_t half = uint8_t((0xffffu * (128u * 0x101) / 0xffff) >> 8);
  EXPECT_EQ(decode(pal), (base::Bytes{0, 0, 0, 10, 20, 30, half, half, half}));

  PngSpec ga;  // grey with alpha
  ga.w = 1;
  ga.color_type = PNG_COLOR_TYPE_GRAY_ALPHA;
  ga.rows = {{200, 255}};
  EXPECT_EQ(decode(ga), (base::Bytes{200, 200, 200}));

  const RGB noise = NoiseRgb(13, 11);  // interlaced (Adam7) reads back as written
  PngSpec inter;
  inter.w = 13;
  inter.h = 11;
  inter.interlaced = true;
  for (int y = 0; y < 11; ++y)
    inter.rows.emplace_back(noise.pix().begin() + y * 39, noise.pix().begin() + (y + 1) * 39);
  EXPECT_EQ(decode(inter), base::Bytes(noise.pix().begin(), noise.pix().end()));
}

}  // namespace
}  // namespace tavrel::img

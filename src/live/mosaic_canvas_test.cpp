#include "live/mosaic_canvas.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrel::live {
namespace {

size_t Changed(std::span<const uint8_t> plane) {
  size_t n = 0;
  for (uint8_t b : plane) n += b != 0;
  return n;
}

TEST(MosaicCanvasTest, SizeIsThreeHalvesOfTheArea) {
  EXPECT_EQ(Nv12(1280, 720).Size(), 1382400u);
  EXPECT_EQ(Changed(Nv12(64, 32).Bytes()), 0u);  // a new canvas is black-zero
}

TEST(MosaicCanvasTest, FillPaintsLumaAndChromaRows) {
  Nv12 c(8, 6);
  c.Fill(2, 2, 4, 2, 200, 90);
  EXPECT_EQ(Changed(c.Y()), 8u);
  for (int x = 2; x < 6; ++x) {
    EXPECT_EQ(c.Y()[8 * 2 + x], 200);
    EXPECT_EQ(c.Y()[8 * 3 + x], 200);
    EXPECT_EQ(c.UV()[8 * 1 + x], 90);  // chroma row 1: 2 Cb and 2 Cr samples
  }
  EXPECT_EQ(Changed(c.UV()), 4u);
}

// A picture whose every byte tells its column and row.
struct Picture {
  Picture(int w, int h) : w(w), h(h), y(static_cast<size_t>(w) * h), uv(static_cast<size_t>(w) * h / 2) {
    for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(1 + (i % w) % 250);
    for (size_t i = 0; i < uv.size(); ++i) uv[i] = static_cast<uint8_t>(1 + (i / w) % 250);
  }
  int w, h;
  std::vector<uint8_t> y, uv;
};

TEST(MosaicCanvasTest, BlitCopiesTheMiddle) {
  Nv12 c(640, 480);
  Picture p(428, 240);
  ASSERT_TRUE(c.Blit(320, 240, 320, 240, p.w, p.h, p.y, p.uv));
  // 54 columns skipped on the left, none at the top.
  EXPECT_EQ(c.Y()[640 * 240 + 320], 1 + 54);
  EXPECT_EQ(c.Y()[640 * 479 + 639], 1 + (54 + 319) % 250);
  EXPECT_EQ(c.Y()[640 * 240 + 319], 0);  // left of the cell untouched
  EXPECT_EQ(c.UV()[640 * 120 + 320], 1);
  EXPECT_EQ(c.UV()[640 * 239 + 320], 1 + 119);
  EXPECT_EQ(Changed(c.Y()), 320u * 240);
  EXPECT_EQ(Changed(c.UV()), 320u * 120);

  Picture tall(320, 300);  // 30 rows off the top (already even)
  Nv12 d(320, 240);
  ASSERT_TRUE(d.Blit(0, 0, 320, 240, tall.w, tall.h, tall.y, tall.uv));
  EXPECT_EQ(d.UV()[0], 1 + 15);
}

TEST(MosaicCanvasTest, BlitRefusesWhatDoesNotCover) {
  Picture p(320, 240);
  const struct {
    const char* name;
    int pw, ph;
    size_t y, uv;
  } cases[] = {
      {"narrower", 318, 240, p.y.size(), p.uv.size()},
      {"lower", 320, 238, p.y.size(), p.uv.size()},
      {"short luma", 320, 240, p.y.size() - 1, p.uv.size()},
      {"short chroma", 320, 240, p.y.size(), p.uv.size() - 1},
  };
  for (const auto& k : cases) {
    Nv12 c(320, 240);
    EXPECT_FALSE(c.Blit(0, 0, 320, 240, k.pw, k.ph, std::span(p.y).first(k.y), std::span(p.uv).first(k.uv))) << k.name;
    EXPECT_EQ(Changed(c.Bytes()), 0u) << k.name;
  }
}

}  // namespace
}  // namespace tavrel::live

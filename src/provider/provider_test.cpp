#include "provider/provider.h"

#include <gtest/gtest.h>

namespace tavrel::provider {
namespace {

Thumb Pattern(int w, int h, int shift_x = 0) {
  Thumb t{w, h, std::vector<uint8_t>(size_t(w) * size_t(h)), 0};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int sx = x - shift_x;  // b shows a's content moved right
      t.pix[size_t(y * w + x)] = sx < 0 ? 0 : uint8_t((sx * 37 + y * 11 + (sx * y) % 7) % 256);
    }
  return t;
}

TEST(CompareTest, SelfAndShift) {
  const Thumb a = Pattern(64, 36);
  auto c = Compare(a, a);
  ASSERT_TRUE(c);
  EXPECT_EQ(ToJson(*c).dump(), R"({"diff":0.0,"dx":0,"dy":0,"shifted_diff":0.0})");
  c = Compare(a, Pattern(64, 36, 3));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->dx, 3);
  EXPECT_EQ(c->dy, 0);
  EXPECT_EQ(c->shifted_diff, 0.0);
  EXPECT_GT(c->diff, 10.0);
}

TEST(CompareTest, NearestShiftWinsWithinTolerance) {
  // A flat picture fits every shift equally: (0, 0) wins.
  Thumb flat{12, 12, std::vector<uint8_t>(144, 100), 0};
  auto c = Compare(flat, flat);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->dx, 0);
  EXPECT_EQ(c->dy, 0);
}

TEST(CompareTest, RefusesMismatchedThumbs) {
  EXPECT_FALSE(Compare(Pattern(64, 36), Pattern(32, 18)));
  Thumb broken = Pattern(64, 36);
  broken.pix.pop_back();
  EXPECT_FALSE(Compare(broken, broken));
  EXPECT_FALSE(Compare(Thumb{}, Thumb{}));
}

TEST(ProviderErrorsTest, TextsAndDirections) {
  EXPECT_STREQ(Challenge("phone", {}, "+86 138****0000").what(), "provider: verification code sent to phone +86 138****0000");
  EXPECT_STREQ(Challenge("captcha", {1, 2}, "ignored").what(), "provider: captcha required");
  EXPECT_STREQ(Invalid("name is empty").what(), "provider: name is empty");
  for (const char* d : {"left", "right", "up", "down"}) EXPECT_TRUE(ValidDirection(d));
  for (const char* d : {"Left", "", "forward", "up "}) EXPECT_FALSE(ValidDirection(d));
}

TEST(ProviderJsonTest, CapabilitiesShape) {
  Capabilities c;
  c.audio = true;
  c.ptz = Ptz{true, true, false, 0, true, false};
  c.source = "probe";
  const json::Json j = ToJson(c);
  EXPECT_TRUE(j["talk"].is_null());
  EXPECT_EQ(j["ptz"]["pan"], true);
  EXPECT_FALSE(j.contains("stream"));
  Camera cam{"123", "Door", "chuangmi.camera.x", "aa:bb", "10.0.0.2", true, "cn", ""};
  EXPECT_FALSE(ToJson(cam).contains("firmware"));
}

}  // namespace
}  // namespace tavrel::provider

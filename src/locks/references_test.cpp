#include "locks/references.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rules/schedule.h"

namespace tavrel::locks {
namespace {

// A w by h picture of one colour.
img::RGB Filled(int64_t w, int64_t h, uint8_t r, uint8_t g, uint8_t b) {
  base::Bytes pix(static_cast<size_t>(w * h * 3));
  for (size_t i = 0; i < pix.size(); i += 3) {
    pix[i] = r;
    pix[i + 1] = g;
    pix[i + 2] = b;
  }
  return std::move(*img::RGB::FromPixels(w, h, std::move(pix)));
}

TEST(NightPictureTest, GreyAndDarkPicturesAreNight) {
  EXPECT_TRUE(IsNightPicture(Filled(64, 48, 90, 90, 90)));
  EXPECT_TRUE(IsNightPicture(Filled(64, 48, 0, 0, 0)));
  // Dark colour carries no saturation.
  EXPECT_TRUE(IsNightPicture(Filled(64, 48, 8, 0, 0)));
  EXPECT_FALSE(IsNightPicture(Filled(64, 48, 9, 0, 0)));
  EXPECT_FALSE(IsNightPicture(Filled(64, 48, 200, 120, 40)));
  EXPECT_FALSE(IsNightPicture(img::RGB()));
  EXPECT_FALSE(IsNightPicture(img::RGB::Black(0, 10)));
  // One sample whose saturation is exactly 0.04 is day; just below is night.
  EXPECT_FALSE(IsNightPicture(Filled(1, 1, 250, 240, 240)));
  EXPECT_TRUE(IsNightPicture(Filled(1, 1, 251, 241, 241)));
}

TEST(NightPictureTest, SamplesOnePixelInSixtyFour) {
  // Colour everywhere but on the sampled grid reads as grey.
  img::RGB pic = Filled(32, 32, 255, 0, 0);
  auto pix = pic.mutable_pix();
  for (int y = 0; y < 32; y += 8) {
    for (int x = 0; x < 32; x += 8) {
      size_t i = static_cast<size_t>((y * 32 + x) * 3);
      pix[i] = pix[i + 1] = pix[i + 2] = 100;
    }
  }
  EXPECT_TRUE(IsNightPicture(pic));
}

TEST(LightingTest, DayIsSixToEighteenInTheZone) {
  const base::Zone berlin = base::Zone::Named("Europe/Berlin");
  const int64_t day = *rules::ParseDate("2026-07-01");
  auto at = [&](int hh, int mm) { return std::string(LightingNow(berlin.Instant(day, hh * 3600 + mm * 60), berlin)); };
  EXPECT_EQ(at(5, 59), "night");
  EXPECT_EQ(at(6, 0), "day");
  EXPECT_EQ(at(17, 59), "day");
  EXPECT_EQ(at(18, 0), "night");
  // 06:30 in Berlin is 04:30 UTC: night in UTC.
  EXPECT_EQ(std::string(LightingNow(berlin.Instant(day, 6 * 3600 + 1800), base::Zone())), "night");
}

TEST(NewestReferencesTest, NewerOwnPicturesReplaceTheirLighting) {
  lock::References refs;
  refs.day = Filled(16, 16, 200, 100, 50);
  refs.day_at_ms = 5'000;
  refs.night = Filled(16, 16, 80, 80, 80);
  refs.night_at_ms = 1'000;
  refs.own["lock_a"] = {Filled(4, 4, 1, 1, 1), 7};
  auto own = [](std::string_view id) -> std::optional<lock::OwnReference> {
    if (id == "night_new") return lock::OwnReference{Filled(16, 16, 30, 30, 30), 2'000};
    if (id == "day_same") return lock::OwnReference{Filled(16, 16, 0, 200, 0), 5'000};
    if (id == "empty") return lock::OwnReference{img::RGB(), 9'000};
    return std::nullopt;
  };
  lock::References out = NewestReferences(std::move(refs), {"none", "night_new", "day_same", "empty"}, own);
  EXPECT_EQ(out.night_at_ms, 2'000);
  EXPECT_EQ(out.night.pix()[0], 30);
  EXPECT_EQ(out.day_at_ms, 5'000);
  EXPECT_EQ(out.day.pix()[0], 200);
  EXPECT_EQ(out.own.size(), 1u);

  lock::References none;
  lock::References filled = NewestReferences(std::move(none), {"day_same"}, own);
  EXPECT_EQ(filled.day_at_ms, 5'000);
  EXPECT_TRUE(filled.night.empty());
}

TEST(NewestReferencesTest, NoSeedHandsOwnPicturesAlone) {
  std::map<std::string, lock::OwnReference, std::less<>> own;
  own["lock_a"] = {Filled(16, 16, 30, 30, 30), 9'000};
  own["lock_b"] = {img::RGB(), 0};  // own_reference without a file
  int camera_calls = 0;
  auto camera = [&] {
    ++camera_calls;
    lock::References r;
    r.day = Filled(16, 16, 200, 100, 50);
    r.day_at_ms = 1;
    return r;
  };
  auto copy = [&] {
    std::map<std::string, lock::OwnReference, std::less<>> m;
    for (const auto& [k, v] : own) m[k] = {v.pic.Clone(), v.at_ms};
    return m;
  };
  lock::References seeded = HandOffReferences(false, camera, copy(), {"lock_a", "lock_b"});
  EXPECT_EQ(camera_calls, 1);
  EXPECT_FALSE(seeded.day.empty());
  EXPECT_EQ(seeded.night_at_ms, 9'000);
  EXPECT_EQ(seeded.own.size(), 2u);
  EXPECT_TRUE(seeded.own["lock_b"].pic.empty());

  lock::References bare = HandOffReferences(true, camera, copy(), {"lock_a"});
  EXPECT_EQ(camera_calls, 1);
  EXPECT_TRUE(bare.day.empty());
  EXPECT_TRUE(bare.night.empty());
  EXPECT_EQ(bare.own.size(), 2u);
  // Only kept locks improve the camera pictures.
  lock::References unkept = HandOffReferences(false, camera, copy(), {});
  EXPECT_TRUE(unkept.night.empty());
}

}  // namespace
}  // namespace tavrel::locks

#include "actions/pictures.h"

#include <gtest/gtest.h>

#include "base/aes_gcm.h"

namespace tavrel::actions {
namespace {

Image Noise(int w, int h) {
  Image img{w, h, base::Bytes(static_cast<size_t>(w) * h * 3)};
  uint32_t x = 12345;
  for (auto& b : img.rgb) {
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>(x >> 16);
  }
  return img;
}

Image SizeOf(std::span<const uint8_t> jpeg) { return DecodeJpeg(jpeg); }

TEST(PicturesTest, ScaleNeverEnlargesAndKeepsTheAspect) {
  struct Case {
    int w, h, side, want_w, want_h;
  };
  const Case cases[] = {{40, 30, 96, 40, 30},   {1920, 1080, 96, 96, 54}, {1, 1000, 96, 1, 96},
                        {1000, 1, 96, 96, 1},   {500, 500, 96, 96, 96},   {0, 10, 96, 1, 1}};
  for (const auto& c : cases) {
    Image src{c.w, c.h, base::Bytes(static_cast<size_t>(c.w) * c.h * 3, 200)};
    const Image out = Scale(src, c.side);
    EXPECT_EQ(out.width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(out.height, c.want_h) << c.w << "x" << c.h;
    if (c.w > 0) {
      EXPECT_EQ(out.rgb[0], 200);  // a flat picture stays flat
    }
  }
}

TEST(PicturesTest, ThumbnailsFitTheirLimit) {
  const base::Bytes small = MakeThumb(EncodeJpeg(Noise(40, 30), 90));
  EXPECT_LE(small.size(), kMaxThumbBytes);
  EXPECT_EQ(SizeOf(small).width, 40);
  Image flat{1920, 1080, base::Bytes(1920u * 1080 * 3, 90)};
  const base::Bytes wide = MakeThumb(EncodeJpeg(flat, 90));
  EXPECT_EQ(SizeOf(wide).width, 96);
  EXPECT_EQ(SizeOf(wide).height, 54);
  // Noise needs the lower rungs of the ladder.
  const base::Bytes noisy = MakeThumb(EncodeJpeg(Noise(1920, 1080), 90));
  EXPECT_LE(noisy.size(), kMaxThumbBytes);
}

TEST(PicturesTest, FitPictureKeepsWhatFitsAndReencodesTheRest) {
  const base::Bytes big = EncodeJpeg(Noise(4000, 3000), 95);
  ASSERT_GT(big.size(), kMaxPictureBytes);
  const base::Bytes fitted = FitPicture(big);
  EXPECT_LE(fitted.size(), kMaxPictureBytes);
  EXPECT_LE(SizeOf(fitted).width, 1920);
  // Exactly at the limit: unchanged (the bytes are not even decoded).
  base::Bytes exact(kMaxPictureBytes, 0xab);
  EXPECT_EQ(FitPicture(exact), exact);
  base::Bytes over(kMaxPictureBytes + 1, 0xab);
  EXPECT_THROW(FitPicture(over), Error);  // decoded, and not a JPEG
}

TEST(PicturesTest, BadJpegsAreRefusedBeforeDecoding) {
  const base::Bytes good = EncodeJpeg(Noise(16, 16), 80);
  // The SOF0 frame header's height and width, set to 20000 × 20000.
  base::Bytes huge = good;
  for (size_t i = 0; i + 8 < huge.size(); ++i) {
    if (huge[i] == 0xff && huge[i + 1] == 0xc0) {
      huge[i + 5] = 0x4e, huge[i + 6] = 0x20, huge[i + 7] = 0x4e, huge[i + 8] = 0x20;
      break;
    }
  }
  for (const auto& bad : {base::Bytes{}, base::Bytes{0xff, 0xd8, 0xff}, base::Bytes(100, 0x55), huge}) {
    EXPECT_THROW(MakeThumb(bad), Error);
  }
}

TEST(PicturesTest, SealedFormsAndKeyLengths) {
  const base::Bytes notify_key(32, 1);
  const PicKey pk = NewPicKey();
  EXPECT_EQ(pk.id.size(), 22u);
  const std::string sealed_key = SealPicKey(notify_key, pk, "evt_1", "dev1");
  EXPECT_EQ(sealed_key.substr(0, 2), "1.");
  EXPECT_EQ(sealed_key.substr(2, 22), pk.id);
  EXPECT_EQ(sealed_key[24], '.');
  EXPECT_EQ(sealed_key.size(), 25u + 80u);
  const std::string thumb = SealThumb(notify_key, base::Bytes{1, 2, 3}, "evt_1", "dev1");
  std::vector<std::string> parts;
  for (size_t start = 0, dot;; start = dot + 1) {
    dot = thumb.find('.', start);
    parts.push_back(thumb.substr(start, dot - start));
    if (dot == std::string::npos) break;
  }
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0], "1");
  EXPECT_EQ(parts[1].size(), 11u);
  EXPECT_EQ(parts[1], KeyID(notify_key));
  EXPECT_EQ(parts[2].size(), 16u);
  EXPECT_THROW(SealPicKey(base::Bytes(16, 1), pk, "e", "d"), Error);
  try {
    SealThumb(base::Bytes(16, 1), base::Bytes{1}, "e", "d");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "actions: a notify key is 32 bytes");
  }
  // The picture opens with its key and label; another id does not.
  const base::Bytes sealed = SealPicture(pk, base::Bytes{9, 9});
  std::string aad = std::string(kPictureLabel) + pk.id;
  EXPECT_EQ(base::OpenAesGcm(pk.key, sealed, base::AsBytes(aad)), (base::Bytes{9, 9}));
  aad.back() ^= 1;
  EXPECT_FALSE(base::OpenAesGcm(pk.key, sealed, base::AsBytes(aad)));
}

}  // namespace
}  // namespace tavrel::actions

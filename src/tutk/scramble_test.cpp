#include "tutk/scramble.h"

#include <gtest/gtest.h>

#include <random>

#include "testkit/camsim_tutk.h"
#include "testkit/error_text.h"

namespace tavrel::tutk {
namespace {

using testkit::CamSimTutk;

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

TEST(ScrambleTest, RoundTripsEveryLengthAndMatchesTheCamerasBytes) {
  const std::string key = "Mordant quinces fly over Zebu 7!";
  for (size_t n = 0; n <= 40; ++n) {
    SCOPED_TRACE(n);
    const auto plain = RandomBytes(n, static_cast<uint32_t>(n));
    const auto wire = Scrambled(plain);
    EXPECT_EQ(wire, CamSimTutk::Scramble(plain));
    EXPECT_EQ(Descrambled(wire), plain);
    EXPECT_EQ(CamSimTutk::Unscramble(wire), plain);
    // In place, as Read does.
    auto buf = wire;
    ReverseTransCodePartial(buf, buf);
    EXPECT_EQ(buf, plain);
    // Tails of other lengths are only XORed with the key.
    const size_t tail = n % 16;
    if (tail != 2 && tail != 4 && tail != 8) {
      for (size_t k = 0; k < tail; ++k) {
        EXPECT_EQ(wire[n - tail + k], plain[n - tail + k] ^ static_cast<uint8_t>(key[k]));
      }
    }
  }
}

TEST(ScrambleTest, TailsOfTwoFourAndEightArePermuted) {
  const std::vector<uint8_t> zero(8, 0);
  // With zero input the output is the key's bytes in permuted order.
  EXPECT_EQ(Scrambled(std::span(zero).first(2)), (std::vector<uint8_t>{'o', 'M'}));
  EXPECT_EQ(Scrambled(std::span(zero).first(4)), (std::vector<uint8_t>{'r', 'd', 'M', 'o'}));
  EXPECT_EQ(Scrambled(zero), (std::vector<uint8_t>{' ', 'a', 'd', 'r', 'o', 't', 'n', 'M'}));
}

TEST(ScrambleTest, ShortDestinationIsRefused) {
  std::vector<uint8_t> src(20), dst(19);
  EXPECT_NE(testkit::ErrorText([&] { TransCodePartial(dst, src); }), "");
}

TEST(XxteaTest, DecryptsWhatTheCameraEncrypts) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    const auto plain = RandomBytes(16, seed);
    const auto key = RandomBytes(16, seed + 1000);
    const auto sealed = CamSimTutk::XxteaEncrypt(plain, key);
    std::vector<uint8_t> out(16);
    XXTEADecrypt(out, sealed, key);
    EXPECT_EQ(out, plain);
    // In place.
    std::vector<uint8_t> buf(sealed.begin(), sealed.end());
    XXTEADecrypt(buf, buf, key);
    EXPECT_EQ(buf, plain);
  }
  std::vector<uint8_t> short_key(15), block(16);
  EXPECT_EQ(testkit::ErrorText([&] { XXTEADecrypt(block, block, short_key); }),
            "tutk: xxtea needs 16-byte blocks and key");
}

}  // namespace
}  // namespace tavrel::tutk

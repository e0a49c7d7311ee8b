#include "xiaomi/legacy/icam.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "testkit/camsim_tutk.h"
#include "testkit/error_text.h"
#include "tutk/scramble.h"
#include "xiaomi/legacy/errors.h"

namespace tavrel::xiaomi::legacy {
namespace {

using testkit::CamSimTutk;

TEST(IcamTest, RequestBytes) {
  EXPECT_EQ(base::HexEncode(IcamRequest()),
            "4943414d"        // "ICAM"
            "be00"            // 190
            "0400"            // 4
            "00000000000000"  // 8-14
            "00"              // no body
            "00000000000000");
}

TEST(IcamTest, XxteaUndoesTheSimulatorsEncryption) {
  const std::string key = "0123456789abcdefEXTRA";
  for (uint8_t seed : {0, 1, 0x80, 0xff}) {
    std::array<uint8_t, 16> plain;
    for (size_t i = 0; i < 16; ++i) plain[i] = uint8_t(seed + i * 31);
    const auto sealed = CamSimTutk::XxteaEncrypt(plain, base::AsBytes(key));
    EXPECT_NE(sealed, plain);
    std::array<uint8_t, 16> back;
    tutk::XXTEADecrypt(back, sealed, base::AsBytes(key));
    EXPECT_EQ(back, plain) << int(seed);
  }
}

TEST(IcamTest, AnswerCarriesTheDecryptedChallenge) {
  const std::string password = "0123456789abcdef";
  const std::array<uint8_t, 16> secret{'s', 'e', 'c', 'r', 'e', 't', '-', 'c', 'h', 'a', 'l', 'l', 'e', 'n', 'g', 'e'};
  tutk::Bytes body(24, 0);
  const auto sealed = CamSimTutk::XxteaEncrypt(secret, base::AsBytes(password));
  body.insert(body.end(), sealed.begin(), sealed.end());
  body.push_back(0xAA);  // bytes after the block go back as they came
  const tutk::Bytes answer = IcamAnswer(body, password);
  ASSERT_EQ(answer.size(), 23u + 17 + 7);
  EXPECT_EQ(base::HexEncode(std::span(answer).first(16)), "4943414d" "c000" "0400" "00000000000000" "2f");  // 47 bytes
  EXPECT_TRUE(std::equal(secret.begin(), secret.end(), answer.begin() + 23));
  EXPECT_EQ(base::HexEncode(std::span(answer).subspan(39)), "aa" "00000000010101");
}

TEST(IcamTest, ShortPasswordOrChallengeFails) {
  const Sentinel* s = nullptr;
  tutk::Bytes body(24 + 16, 0);
  EXPECT_EQ(testkit::ErrorText([&] { IcamAnswer(body, "0123456789abcde"); }, &s),
            "xiaomi: icam login: the camera password is under 16 bytes");
  EXPECT_EQ(s, &kErrIcamLogin);
  body.pop_back();
  EXPECT_EQ(testkit::ErrorText([&] { IcamAnswer(body, "0123456789abcdef"); }, &s),
            "xiaomi: icam login: the camera's challenge is under 16 bytes");
  EXPECT_EQ(s, &kErrIcamLogin);
  EXPECT_EQ(testkit::ErrorText([&] { IcamAnswer({}, "0123456789abcdef"); }, &s).empty(), false);
}

}  // namespace
}  // namespace tavrel::xiaomi::legacy

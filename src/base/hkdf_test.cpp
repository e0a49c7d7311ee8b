#include "base/hkdf.h"

#include <gtest/gtest.h>

#include <array>

#include "base/encoding.h"

namespace tavrel::base {
namespace {

// RFC 5869, appendix A.1 (test case 1).
TEST(Hkdf, MatchesTheRfcVector) {
  Bytes ikm(22, 0x0b);
  Bytes salt;
  for (uint8_t i = 0; i <= 0x0c; ++i) salt.push_back(i);
  std::string info;
  for (int i = 0xf0; i <= 0xf9; ++i) info.push_back(static_cast<char>(i));
  std::array<uint8_t, 42> okm{};
  ASSERT_TRUE(HkdfSha256(ikm, salt, info, okm));
  EXPECT_EQ(HexEncode(okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

// RFC 5869, appendix A.3 (test case 3): no salt and no info, as the look
// store derives its keys without salt.
TEST(Hkdf, TakesNoSaltAndNoInfo) {
  std::array<uint8_t, 42> okm{};
  ASSERT_TRUE(HkdfSha256(Bytes(22, 0x0b), {}, "", okm));
  EXPECT_EQ(HexEncode(okm), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

}  // namespace
}  // namespace tavrel::base

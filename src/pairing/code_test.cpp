#include "pairing/code.h"

#include <gtest/gtest.h>

#include <deque>

namespace tavrel::pairing {
namespace {

// Feeds 32-bit big-endian draws in order.
RandomSource Scripted(std::deque<uint32_t> draws) {
  return [draws = std::move(draws)](uint8_t* out, size_t size) mutable {
    ASSERT_EQ(size, 4u);
    ASSERT_FALSE(draws.empty()) << "more draws than scripted";
    uint32_t v = draws.front();
    draws.pop_front();
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
}

TEST(SetupCode, GuessableCodes) {
  for (const char* code : {"00000000", "11111111", "99999999", "01234567", "12345678", "23456789", "98765432",
                           "87654321", "76543210"}) {
    EXPECT_TRUE(IsGuessableCode(code)) << code;
  }
  // Runs do not wrap, and near misses are fine.
  for (const char* code : {"89012345", "34567890", "10987654", "01234566", "00000001", "12345679"}) {
    EXPECT_FALSE(IsGuessableCode(code)) << code;
  }
}

TEST(SetupCode, RedrawsGuessableAndBiasedDrawsAndPadsWithZeros) {
  // 0xffffffff lies above the last whole multiple of 10^8 and is redrawn;
  // 100000000 + 12345678 maps to the run 12345678 and is redrawn too.
  EXPECT_EQ(NewCode(Scripted({0xffffffffu, 0, 112345678u, 7})), "00000007");
  EXPECT_EQ(NewCode(Scripted({4'294'967'295u - 67'296u, 42'949'672u})), "42949672");
}

TEST(SetupCode, SecureSourceGivesEightDigits) {
  for (int i = 0; i < 200; ++i) {
    std::string code = NewCode();
    ASSERT_EQ(code.size(), 8u);
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_FALSE(IsGuessableCode(code));
  }
}

}  // namespace
}  // namespace tavrel::pairing

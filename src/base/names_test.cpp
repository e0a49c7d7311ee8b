#include "base/names.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::base {
namespace {

TEST(UserName, Rule) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"Front door", true},
      {"a", true},
      {std::string(64, 'x'), true},
      {std::string(65, 'x'), false},
      {"", false},
      {" lead", false},
      {"trail ", false},
      {"tab\t", false},
      {"\xc2\xa0nbsp", false},          // U+00A0 counts as space
      {"in\xe3\x80\x80side", true},      // U+3000 inside is fine
      {"line\nbreak", false},
      {"car\rriage", false},
      {std::string("nul\0in", 6), false},
      {"caf\xc3\xa9", true},
      {"bad\xc3", false},                // truncated sequence
      {"\xc0\xaf", false},               // overlong
      {"\xed\xa0\x80", false},           // surrogate
      {"\xf4\x90\x80\x80", false},       // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUserName(c.name), c.valid) << c.name;
}

TEST(UserName, CountsCharactersNotBytes) {
  std::string snowmen;
  for (int i = 0; i < 64; ++i) snowmen += "\xe2\x98\x83";
  EXPECT_EQ(CountCodePoints(snowmen), 64u);
  EXPECT_TRUE(ValidUserName(snowmen));
  EXPECT_FALSE(ValidUserName(snowmen + "\xe2\x98\x83"));
}

}  // namespace
}  // namespace tavrel::base

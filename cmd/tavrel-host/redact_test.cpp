#include "redact.h"

#include <gtest/gtest.h>

namespace tavrel::host {
namespace {

TEST(RedactTest, ReplacesLinesThatMayCarryASecret) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain\n", "plain\n"},
      {"a\nSetup Code: 123-456\nb\n", "a\n[line removed]\nb\n"},
      {"xiaomi pass_token=abc\n", "[line removed]\n"},
      {"PASSWORD changed\n", "[line removed]\n"},
      {"header Authorization: Bearer x\n", "[line removed]\n"},
      {"Cookie: s=1\n", "[line removed]\n"},
      {"client_secret=zz\n", "[line removed]\n"},
      {"first\nlast without feed", "first\nlast without feed"},
      {"first\nlast token", "first\n[line removed]\n"},
      {"setup code 123\n", "setup code 123\n"},  // only "setup code:" names one
      {"\n\n", "\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tavrel::host

#include "actions/runs_cursor.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace tavrel::actions {
namespace {

std::string Encode(std::string_view text) { return base::Base64UrlEncode(base::AsBytes(text)); }

TEST(RunsCursorTest, ReadsOnlyItsOwnCursors) {
  EXPECT_EQ(ParseRunsCursor(RunsCursor(42)), 42);
  EXPECT_EQ(ParseRunsCursor(RunsCursor(INT64_MAX)), INT64_MAX);
  const std::string refused[] = {
      Encode("run.0"),  Encode("run.-1"), Encode("run.+1"), Encode("run.01"), Encode("run."),
      Encode("job.5"),  Encode("run.5x"), Encode("run.99999999999999999999"),
      Encode("run.5") + "=",  // padding
      std::string(65, 'A'),    // too long before decoding
      "cnVuLjU*",              // not base64url
      "",
  };
  for (const auto& c : refused) EXPECT_FALSE(ParseRunsCursor(c)) << c;
  EXPECT_EQ(RunsCursor(5), Encode("run.5"));
  EXPECT_EQ(RunsCursor(5).find('='), std::string::npos);
}

}  // namespace
}  // namespace tavrel::actions

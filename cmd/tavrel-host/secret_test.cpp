#include "secret.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tavrel::host {
namespace {

// The bytes a secret held, read where they were after it let go of them:
// wiping keeps the string's buffer, so they stay readable.
bool AllZero(const char* p, size_t n) {
  return std::all_of(p, p + n, [](char c) { return c == 0; });
}

TEST(SecretTest, WipesItsBytesOnWipeAndMove) {
  for (const std::string& text : {std::string("hunter2"), std::string(200, 'p')}) {
    Secret s(text);
    const char* p = s.view().data();
    s.Wipe();
    EXPECT_TRUE(s.view().empty());
    EXPECT_TRUE(AllZero(p, text.size())) << text.size();

    Secret a(text);
    const char* q = a.view().data();
    Secret b(std::move(a));
    EXPECT_EQ(b.view(), text);
    // A short text is copied out of the moved-from object, a long one
    // changes hands: either way nothing is left behind in a.
    if (q != b.view().data()) {
      EXPECT_TRUE(AllZero(q, text.size()));
    }
    EXPECT_TRUE(a.view().empty());
  }
}

}  // namespace
}  // namespace tavrel::host

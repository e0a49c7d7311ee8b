#include "base/secret_equal.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace tavrel::base {
namespace {

TEST(SecretEqual, ComparesBytesAndLength) {
  const Bytes key = {4, 1, 2, 3};
  struct Case {
    Bytes other;
    bool equal;
  } cases[] = {
      {{4, 1, 2, 3}, true},
      {{4, 1, 2, 4}, false},  // last byte differs
      {{5, 1, 2, 3}, false},  // first byte differs
      {{4, 1, 2}, false},     // a prefix is not the key
      {{4, 1, 2, 3, 0}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(SecretEqual(key, c.other), c.equal) << HexEncode(c.other);
  EXPECT_TRUE(SecretEqual(Bytes{}, Bytes{}));
}

}  // namespace
}  // namespace tavrel::base

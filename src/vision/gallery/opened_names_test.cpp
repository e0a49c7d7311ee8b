#include "vision/gallery/opened_names.h"

#include <gtest/gtest.h>

namespace tavrel::gallery {
namespace {

TEST(OpenedNamesTest, FindsOnlyWhatWasKeptFromTheSameBytes) {
  OpenedNames names;
  const base::Bytes one{1, 2, 3}, other{1, 2, 4};
  names.Keep("per_a", one, "Ann");
  EXPECT_EQ(names.Find("per_a", one), "Ann");
  EXPECT_EQ(names.Find("per_b", one), std::nullopt);             // the same bytes under another id
  EXPECT_EQ(names.Find("per_a", other), std::nullopt);           // a rename's new bytes
  EXPECT_EQ(names.Find("per_a", base::Bytes{1, 2}), std::nullopt);  // a prefix is not the same
  EXPECT_EQ(names.Find("per_a", base::Bytes{1, 2, 3, 4}), std::nullopt);
  names.Keep("per_a", other, "Anna");
  EXPECT_EQ(names.Find("per_a", other), "Anna");
  EXPECT_EQ(names.Find("per_a", one), std::nullopt);
  names.Forget("per_a");
  EXPECT_EQ(names.Find("per_a", other), std::nullopt);
}

TEST(OpenedNamesTest, HoldsAtMostItsBound) {
  OpenedNames names;
  for (size_t i = 0; i < kMaxOpenedNames + 10; ++i) {
    names.Keep("per_" + std::to_string(i), base::Bytes{1}, "n");
    ASSERT_LE(names.size(), kMaxOpenedNames);
  }
  EXPECT_GT(names.size(), 0u);
}

}  // namespace
}  // namespace tavrel::gallery

#include "worker/hub/name.h"

#include <gtest/gtest.h>

namespace tavrel::worker {
namespace {

TEST(DisplayName, StoredThenHostThenDefault) {
  struct Case {
    const char* stored;
    const char* host;
    const char* want;
  } cases[] = {
      {"Kitchen hub", "box.local", "Kitchen hub"},
      {"", "livingroom.local", "livingroom"},
      {"", "box.LOCAL", "box.LOCAL"},  // the suffix test is case-sensitive
      {"", "a.local", "a"},
      {"", ".local", ".local"},  // not longer than the suffix: kept
      {"", "minipc", "minipc"},
      {"", "", "Mini PC"},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayName(c.stored, c.host), c.want) << c.stored << "|" << c.host;
}

}  // namespace
}  // namespace tavrel::worker

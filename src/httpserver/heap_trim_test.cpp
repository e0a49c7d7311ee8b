#include "httpserver/heap_trim.h"

#include <gtest/gtest.h>

namespace tavrel::httpserver {
namespace {

using std::chrono::milliseconds;

// One sweep after the other: the open count, the time, whether it trims.
TEST(HeapTrimmerTest, TrimsOnceACrowdHasGone) {
  int trims = 0;
  HeapTrimmer trimmer([&] { ++trims; });
  const auto t0 = HeapTrimmer::Clock::time_point() + std::chrono::hours(1);
  struct Step {
    size_t open;
    int at_ms;
    bool trims;
  } steps[] = {
      {0, 0, false},       // nothing came yet
      {30, 100, false},    // small swings never trim
      {10, 200, false},
      {100, 300, false},   // fell by 40 of 100: under the minimum drop
      {60, 400, false},
      {2000, 500, false},  // a crowd
      {1200, 600, false},  // not yet half gone
      {1000, 700, true},   // half gone: trims, the mark starts at 1000
      {0, 800, false},     // all gone, but within a second of the last trim
      {0, 1700, true},     // a second later
      {0, 1800, false},    // nothing new to give back
      {500, 1900, false},
      {100, 3000, true},
  };
  int want = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::Message() << s.open << " open at " << s.at_ms << " ms");
    EXPECT_EQ(trimmer.Observe(s.open, t0 + milliseconds(s.at_ms)), s.trims);
    want += s.trims ? 1 : 0;
    EXPECT_EQ(trims, want);
  }
}

}  // namespace
}  // namespace tavrel::httpserver

#include "vision/decode/pending_match.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrel::decode {
namespace {

struct Written {
  int64_t seq;
  uint32_t ts;
  int64_t fed_ms;
};

struct MatchCase {
  const char* what;
  bool reorders;
  std::vector<Written> pending;
  int64_t seq;  // from the checksum line
  int64_t now_ms;
  uint32_t picture_ts;
  bool held;
};

// Decoding order I P B B P B B: timestamps 0 3 1 2 6 4 5 (in frames). A
// burst is packets 0-5 written at once and 6-8 75 ms later, after the pipe
// had room again: ffmpeg was behind, with the next packet in hand.
TEST(PendingMatchTest, JudgesHeldPicturesByThePacketAfterTheReleasingOne) {
  const std::vector<Written> burst = {{2, 1, 0}, {3, 2, 0}, {4, 6, 0}, {5, 4, 0}, {6, 5, 75}, {7, 9, 75}, {8, 7, 75}};
  const std::vector<Written> burst_in_order = {{2, 2, 0}, {3, 3, 0}, {4, 4, 0}, {5, 5, 0}, {6, 6, 75}};
  const MatchCase cases[] = {
      {"paced, out only with the next packet", true, {{2, 1, 0}, {3, 2, 40}}, 2, 45, 1, true},
      {"paced, out on its own", true, {{2, 1, 0}, {3, 2, 40}}, 2, 60, 1, false},
      {"burst, released by a packet written with the next", true, burst, 2, 80, 1, false},
      {"burst, picture of an earlier packet", true, burst, 4, 80, 1, false},
      {"burst's last packet before the late ones", true, burst, 5, 80, 1, true},
      {"burst, checksum line lost", true, burst, -1, 80, 1, false},
      {"nothing written after the releasing packet", true, {{4, 6, 0}, {5, 4, 0}}, 5, 5, 4, false},
      {"in order, burst", false, burst_in_order, 2, 80, 2, false},
      {"in order, burst's last packet before the late ones", false, burst_in_order, 5, 80, 5, true},
  };
  for (const MatchCase& c : cases) {
    Ring<Meta> pending;
    for (const Written& w : c.pending) pending.push_back({.ts = w.ts, .fed_at_ms = w.fed_ms, .seq = w.seq});
    const Match m = c.reorders ? MatchReordered(pending, c.seq, 0, c.now_ms) : MatchInOrder(pending, c.seq, c.now_ms);
    ASSERT_TRUE(m.matched) << c.what;
    EXPECT_EQ(m.meta.ts, c.picture_ts) << c.what;
    EXPECT_EQ(m.held, c.held) << c.what;
  }
}

}  // namespace
}  // namespace tavrel::decode

#include "vision/decode/hold_tracker.h"

#include <gtest/gtest.h>

namespace tavrel::decode {
namespace {

struct HeldCase {
  const char* what;
  int64_t this_fed, next_fed, newest_fed, now;
  bool held;
};

TEST(HeldPictureTest, JudgesWaitingForInputNotBeingBehind) {
  const HeldCase cases[] = {
      {"paced, out only with the next packet", 0, 40, 40, 45, true},
      {"paced, two held back", 0, 40, 80, 85, true},
      {"paced, out on its own", 0, 40, 40, 60, false},
      {"next packet too soon to tell", 0, 20, 20, 25, false},
      {"out before the newest was written", 0, 40, 40, 39, false},
      // A write waited for room: packets 0 and 1 went in together, the
      // rest 75 ms later; ffmpeg was behind with packet 1 already in hand.
      {"backlog behind a full pipe", 0, 0, 75, 80, false},
      {"backlog's last picture before the late packets", 0, 75, 75, 80, true},
  };
  for (const HeldCase& c : cases)
    EXPECT_EQ(HeldPicture(c.this_fed, c.next_fed, c.newest_fed, c.now), c.held) << c.what;
}

}  // namespace
}  // namespace tavrel::decode

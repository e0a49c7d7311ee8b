// A running session's frames (Observe, Tick, Status) allocate nothing once
// the candidate lists and the pose trail are full: counted through the
// program's operator new on this thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "testkit/alloc_count.h"
#include "vision/guided/coverage.h"
#include "vision/guided/coverage_testing.h"

namespace tavrel::guided {
namespace {

using namespace testing;

TEST(CoverageAllocTest, SteadyFramesAllocateNothing) {
  int64_t t = kT0;
  Coverage c = FilledSession(t);
  ASSERT_TRUE(SessionIsFull(c));
  FrameObs obs = CrowdedFrame(t);
  for (int i = 0; i < 20; ++i) {
    obs.at_ms = t += 200;
    c.Observe(obs);
  }
  testkit::thread_allocs = 0;
  testkit::alloc_counting = true;
  for (int i = 0; i < 200; ++i) {
    obs.at_ms = t += 200;
    c.Observe(obs);
    c.Tick(t + 100);
    c.Status(t + 100);
  }
  testkit::alloc_counting = false;
  EXPECT_EQ(testkit::thread_allocs, 0u);
  EXPECT_FALSE(c.Done());
  EXPECT_EQ(c.Observe(obs).people.size(), 5u);
}

}  // namespace
}  // namespace tavrel::guided

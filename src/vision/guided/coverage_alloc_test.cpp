// A running session's frames (Observe, Tick, Status) allocate nothing once
// the candidate lists and the pose trail are full: counted through the
// program's operator new on this thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "vision/guided/coverage.h"
#include "vision/guided/coverage_testing.h"

namespace {
thread_local bool counting = false;
thread_local size_t allocations = 0;
}  // namespace

// The replacements pair malloc with free, which GCC's pairing check cannot
// see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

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
  counting = true;
  for (int i = 0; i < 200; ++i) {
    obs.at_ms = t += 200;
    c.Observe(obs);
    c.Tick(t + 100);
    c.Status(t + 100);
  }
  counting = false;
  EXPECT_EQ(allocations, 0u);
  EXPECT_FALSE(c.Done());
  EXPECT_EQ(c.Observe(obs).people.size(), 5u);
}

}  // namespace
}  // namespace tavrel::guided

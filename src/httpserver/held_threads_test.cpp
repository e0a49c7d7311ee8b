#include "httpserver/held_threads.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/netns.h"

namespace tavrel::httpserver {
namespace {

TEST(ParseRunnableTest, ReadsTheStateAfterTheName) {
  const std::string tail = " 1 1 1 0 -1 4194368 10 0 0 0 250 50";
  struct Case {
    std::string name;
    std::string stat;
    std::optional<bool> runnable;  // nothing: refused
  } cases[] = {
      {"running", "42 (tavrel) R" + tail, true},
      {"sleeping", "42 (tavrel) S" + tail, false},
      {"in the disk", "42 (tavrel) D" + tail, false},
      {"a name with spaces and parentheses", "42 (a) R (b) S" + tail, false},
      {"no name's end", "42 (tavrel S" + tail, std::nullopt},
      {"cut after the name", "42 (tavrel) ", std::nullopt},
      {"cut after the state", "42 (tavrel) R", std::nullopt},
      {"a long state", "42 (tavrel) RS" + tail, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseRunnable(c.stat), c.runnable);
  }
}

TEST(AnotherThreadHelpsTest, OnlyWhenNoThreadWaitsForACpu) {
  const ThreadSample sleeping{false, 0}, runnable{true, 0}, computed{true, kComputingNs},
      starved{true, kComputingNs - 1};
  struct Case {
    std::string name;
    std::vector<ThreadSample> before, now;
    bool helps;
  } cases[] = {
      {"one sleeps, at the first look", {}, {sleeping}, true},
      {"one runnable, at the first look", {}, {runnable}, false},
      {"one computed", {runnable}, {computed}, true},
      {"one ran just short of computing", {runnable}, {starved}, false},
      {"one sleeps, one computed", {runnable, runnable}, {sleeping, computed}, true},
      {"one sleeps, one starved", {runnable, runnable}, {sleeping, starved}, false},
      {"a thread more than looked at before", {runnable}, {sleeping, computed}, false},
      {"no threads", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AnotherThreadHelps(c.before, c.now), c.helps);
  }
}

TEST(SampleThreadTest, TellsARunningThreadFromASleepingOneAndAGoneOne) {
  auto self = SampleThread(ThisThread());
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->runnable);
  EXPECT_GT(self->cpu_ns, 0);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<ThreadId> id;
  std::thread sleeper([&] {
    std::unique_lock lock(mu);
    id = ThisThread();
    cv.wait(lock, [&] { return done; });
  });
  EXPECT_TRUE(testkit::WaitUntil([&] {
    std::lock_guard lock(mu);  // held until the sleeper waits
    auto s = id ? SampleThread(*id) : std::nullopt;
    return s && !s->runnable;
  }));
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  sleeper.join();
  EXPECT_FALSE(SampleThread(*id));
}

}  // namespace
}  // namespace tavrel::httpserver

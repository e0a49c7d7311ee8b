#include "httpserver/held_threads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "testkit/netns.h"

namespace tavrel::httpserver {
namespace {

TEST(ParseThreadStatTest, ReadsTheStateAndCpuTime) {
  // Fields from the state on: state ppid pgrp session tty tpgid flags
  // minflt cminflt majflt cmajflt utime stime ...
  const std::string tail = " 1 1 1 0 -1 4194368 10 0 0 0 250 50 0 0 20 0 1 0";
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
      {"cut before stime", "42 (tavrel) R 1 1 1 0 -1 4194368 10 0 0 0 250", std::nullopt},
      {"a word for utime", "42 (tavrel) R 1 1 1 0 -1 4194368 10 0 0 0 x 50", std::nullopt},
      {"a negative stime", "42 (tavrel) R 1 1 1 0 -1 4194368 10 0 0 0 250 -5", std::nullopt},
      {"a long state", "42 (tavrel) RS" + tail, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sample = ParseThreadStat(c.stat, 100);
    ASSERT_EQ(sample.has_value(), c.runnable.has_value());
    if (!sample) continue;
    EXPECT_EQ(sample->runnable, *c.runnable);
    EXPECT_EQ(sample->cpu_ns, 3'000'000'000);  // 300 ticks of 10 ms
  }
  EXPECT_FALSE(ParseThreadStat("42 (tavrel) R" + tail, 0));
}

TEST(AnotherThreadHelpsTest, OnlyWhenNoThreadWaitsForACpu) {
  constexpr int64_t kTick = 100'000'000;
  const ThreadSample sleeping{false, 0}, runnable{true, 0}, computed{true, kTick / 2}, starved{true, kTick / 10};
  struct Case {
    std::string name;
    std::vector<ThreadSample> before, now;
    bool helps;
  } cases[] = {
      {"one sleeps, at the first look", {}, {sleeping}, true},
      {"one runnable, at the first look", {}, {runnable}, false},
      {"one computed half the time", {runnable}, {computed}, true},
      {"one ran a tenth of the time", {runnable}, {starved}, false},
      {"one sleeps, one computed", {runnable, runnable}, {sleeping, computed}, true},
      {"one sleeps, one starved", {runnable, runnable}, {sleeping, starved}, false},
      {"a thread more than looked at before", {runnable}, {sleeping, computed}, false},
      {"no threads", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AnotherThreadHelps(c.before, c.now, kTick), c.helps);
  }
}

TEST(SampleThreadTest, TellsARunningThreadFromASleepingOne) {
  auto self = SampleThread(::gettid());
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->runnable);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  pid_t tid = 0;
  std::thread sleeper([&] {
    std::unique_lock lock(mu);
    tid = ::gettid();
    cv.wait(lock, [&] { return done; });
  });
  EXPECT_TRUE(testkit::WaitUntil([&] {
    std::lock_guard lock(mu);  // held until the sleeper waits
    auto s = tid == 0 ? std::nullopt : SampleThread(tid);
    return s && !s->runnable;
  }));
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  sleeper.join();
  EXPECT_FALSE(SampleThread(tid));
}

}  // namespace
}  // namespace tavrel::httpserver

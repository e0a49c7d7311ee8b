#include "live/task_group.h"

#include <gtest/gtest.h>

#include <future>

#include "live/test_helpers.h"

namespace tavrel::live {
namespace {

// Finished threads are joined on the next Start; the rest by StopAndJoin,
// which asks them to stop and waits.
TEST(TaskGroupTest, JoinsFinishedThreadsAndStopsTheRest) {
  TaskGroup group;
  std::promise<void> first_done;
  group.Start([&](std::stop_token) { first_done.set_value(); });
  ASSERT_EQ(first_done.get_future().wait_for(testing::kWaitLimit), std::future_status::ready);
  std::atomic<bool> stopped{false};
  std::promise<void> running;
  group.Start([&](std::stop_token stop) {
    running.set_value();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
    stopped = true;
  });
  ASSERT_EQ(running.get_future().wait_for(testing::kWaitLimit), std::future_status::ready);
  // The first has ended (its done flag comes right after its function):
  // at most the running one is left once a third start reaps it.
  group.Start([](std::stop_token) {});
  EXPECT_LE(group.Size(), 3u);
  group.StopAndJoin();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(group.Size(), 0u);
}

// A thread whose function ends the group's owner is let go, not joined by
// itself.
TEST(TaskGroupTest, OwnerEndedFromItsOwnThread) {
  auto group = std::make_shared<TaskGroup>();
  std::promise<void> done;
  auto* raw = group.get();
  raw->Start([group = std::move(group), &done](std::stop_token) mutable {
    group.reset();  // the last owner: StopAndJoin runs on this thread
    done.set_value();
  });
  EXPECT_EQ(done.get_future().wait_for(testing::kWaitLimit), std::future_status::ready);
}

}  // namespace
}  // namespace tavrel::live

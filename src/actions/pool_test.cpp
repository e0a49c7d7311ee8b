#include "actions/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace tavrel::actions {
namespace {

TEST(PoolTest, ReusesIdleThreadsAndGrowsOnlyForConcurrentJobs) {
  Pool pool;
  for (int i = 0; i < 20; ++i) {
    std::promise<void> done;
    pool.Submit([&] { done.set_value(); });
    done.get_future().wait();
    // The thread goes back to waiting after its job.
    for (int k = 0; k < 2000 && pool.Idle() != pool.Threads(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(pool.Threads(), 1u);  // one job at a time: one thread, reused

  // Four jobs that wait for one another need four threads.
  std::atomic<int> arrived = 0;
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::vector<std::future<void>> done;
  for (int i = 0; i < 4; ++i) {
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    pool.Submit([&, p] {
      ++arrived;
      released.wait();
      p->set_value();
    });
  }
  for (int i = 0; i < 500 && arrived < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(arrived, 4);
  go.set_value();
  for (auto& f : done) f.wait();
  EXPECT_LE(pool.Threads(), 6u);
}

TEST(PoolTest, QueuedJobsRunBeforeTheDestructorReturns) {
  std::atomic<int> ran = 0;
  {
    Pool pool;
    for (int i = 0; i < 200; ++i) pool.Submit([&] { ++ran; });
  }
  EXPECT_EQ(ran, 200);
}

}  // namespace
}  // namespace tavrel::actions

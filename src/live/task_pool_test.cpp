#include "live/task_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace tavrel::live {
namespace {

TEST(SerialTasksTest, RunsInOrderAndRefusesBeyondItsBound) {
  TaskPool pool(4);
  auto tasks = std::make_shared<SerialTasks>(pool, 4);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::mutex mu;
  std::vector<int> ran;
  auto task = [&](int i) {
    return [&, i] {
      gate.wait();
      std::lock_guard lock(mu);
      ran.push_back(i);
    };
  };
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(tasks->Post(task(i))) << i;
  EXPECT_FALSE(tasks->Post(task(4)));  // one running and three queued: full
  release.set_value();
  for (int i = 0; i < 5000; ++i) {
    {
      std::lock_guard lock(mu);
      if (ran.size() == 4) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(tasks->Post(task(5)));  // room again once they ran
  pool.Close();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 5}));
  EXPECT_FALSE(tasks->Post(task(6)));  // a closed pool takes nothing
}

}  // namespace
}  // namespace tavrel::live

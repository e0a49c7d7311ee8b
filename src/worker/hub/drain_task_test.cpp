#include "worker/hub/drain_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/cancel.h"
#include "worker/hub/task_group.h"

namespace tavrel::worker {
namespace {

// A queue of numbers drained on demand; the drain can be held mid-round.
class DrainTaskTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Release();
    tasks_.Stop();
    tasks_.Join();
  }
  void Push(int v) {
    ASSERT_TRUE(queue_.TryPush(v));
    drain_->Kick();
  }
  // Waits at most 5 s for the drain to have taken n in all.
  bool Took(int n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (taken_.load() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }

  base::BoundedQueue<int> queue_{16};
  std::atomic<int> taken_{0}, rounds_{0}, active_{0}, most_active_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;  // guarded by mu_
  TaskGroup tasks_;
  std::shared_ptr<DrainTask> drain_ =
      std::make_shared<DrainTask>([this](DrainTask::Task fn) { tasks_.Start(std::move(fn)); },
                                  [this](std::stop_token) {
                                    ++rounds_;
                                    const int now = ++active_;
                                    if (now > most_active_.load()) most_active_ = now;
                                    while (auto v = queue_.TryPop()) {
                                      std::unique_lock lock(mu_);
                                      cv_.wait(lock, [this] { return !held_; });
                                      ++taken_;
                                    }
                                    --active_;
                                  });
};

TEST_F(DrainTaskTest, KicksBeforeArmWaitForIt) {
  Push(1);
  Push(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(rounds_.load(), 0) << "no drain before Arm";
  drain_->Arm();
  EXPECT_TRUE(Took(2));
}

TEST_F(DrainTaskTest, AKickDuringADrainGetsAnotherRound) {
  drain_->Arm();
  Hold();
  Push(1);
  // The drain holds the first item while two more come: neither kick may
  // start a second drain, and neither item may be left behind.
  while (rounds_.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Push(2);
  Push(3);
  Release();
  EXPECT_TRUE(Took(3));
  EXPECT_EQ(most_active_.load(), 1) << "one drain at a time";
}

TEST_F(DrainTaskTest, NothingStartsAfterClose) {
  drain_->Arm();
  drain_->Close();
  Push(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(rounds_.load(), 0);
  EXPECT_EQ(queue_.Size(), 1u);
}

}  // namespace
}  // namespace tavrel::worker

// The upkeep service on its own: its sleep check runs as a job of the
// shared timer queue and tells a suspend of the machine from a stall.
#include "worker/upkeep/upkeep.h"

#include <gtest/gtest.h>

#include <atomic>

#include "live/wake.h"
#include "testkit/netns.h"
#include "worker/hub/config.h"
#include "worker/hub/periodic.h"
#include "worker/hub/service_testing.h"

namespace tavrel::worker {
namespace {

using namespace std::chrono_literals;

struct CountedSleepClocks : live::SleepClocks {
  int64_t AwakeNs() const override {
    reads++;
    return awake;
  }
  int64_t TotalNs() const override { return total; }
  mutable std::atomic<int> reads{0};
  std::atomic<int64_t> awake{0}, total{0};
};

class UpkeepTest : public ServiceKit {
 protected:
  UpkeepTest() {
    cfg_.data_dir = dir_ / "data";
    cfg_.disable_mdns = true;
    upkeep_ = std::make_unique<Upkeep>(UpkeepOptions{.config = &cfg_,
                                                     .clock = &clock_,
                                                     .tasks = &tasks_,
                                                     .periodic = &periodic_,
                                                     .store = &Store(),
                                                     .worker_id = "w-1",
                                                     .name = [] { return std::string("Hall PC"); },
                                                     .paired = [] { return false; },
                                                     .sleep_clocks = &clocks_});
  }
  ~UpkeepTest() override {
    periodic_.Stop();
    tasks_.Stop();
    tasks_.Join();
  }

  // Moves both clocks, lets the next check (5 s on) run and waits until it
  // read them; whether it fired the wake signal.
  bool Check(std::chrono::seconds awake, std::chrono::seconds total) {
    const int reads = clocks_.reads.load();
    clocks_.awake += std::chrono::nanoseconds(awake).count();
    clocks_.total += std::chrono::nanoseconds(total).count();
    const std::stop_token woken = live::Woken();
    clock_.WaitForSleepers(1);
    clock_.Advance(5s);
    EXPECT_TRUE(testkit::WaitUntil([&] { return clocks_.reads.load() > reads; }, 5s));
    // The check's task ends before the queue's next wait is for it again.
    EXPECT_TRUE(testkit::WaitUntil([&] { return tasks_.Running() == 0; }, 5s));
    return woken.stop_requested();
  }

  Config cfg_;
  CountedSleepClocks clocks_;
  Periodic periodic_{clock_, tasks_};
  std::unique_ptr<Upkeep> upkeep_;
};

TEST_F(UpkeepTest, TheSleepCheckRunsOnTheSharedQueueAndNoticesOnlyASuspend) {
  upkeep_->Start();
  EXPECT_FALSE(Check(20s, 20s));       // a stall: both clocks moved
  EXPECT_FALSE(Check(5s, 35s));        // 30 s more is not enough
  EXPECT_TRUE(Check(5s, 5s + 10min));  // slept ten minutes
}

}  // namespace
}  // namespace tavrel::worker

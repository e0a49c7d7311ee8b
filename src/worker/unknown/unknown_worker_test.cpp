// The clustering pass as the worker runs it: on its periodic queue, in its
// task group and on its clock, so a run's end (a stop or a factory reset)
// also ends a pass before it writes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "store/unknown_faces.h"
#include "testkit/eventually.h"
#include "worker/hub/api_testing.h"
#include "worker/unknown/unknown_clusters.h"
#include "worker/unknown/unknown_testing.h"

namespace tavrel::worker {
namespace {

using namespace std::chrono_literals;

class UnknownWorkerTest : public CameraApiTest {
 protected:
  void Configure(Config& c) override {
    c.face_embed = [this, hook = embed_.Hook()](const std::vector<uint8_t>& b) {
      std::unique_lock lock(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
      return hook(b);
    };
  }
  // Runs the worker until its first pass is inside the model.
  std::future<RunEnd> RunToTheModel() {
    std::vector<float> v(10, 0.0f);
    v[0] = 1;
    const int64_t end = clock_.NowMs() - 1000;
    testing::PutTrack(Store(), config_.data_dir,
                      {.n = 1, .start_ms = end - 1000, .end_ms = end, .crop = testing::VecCrop(v)});
    auto run = std::async(std::launch::async, [this] { return worker_->Run(stop_.get_token()); });
    EXPECT_TRUE(testkit::Eventually([&] {
      clock_.Advance(UnknownClusters::kEvery);
      std::lock_guard lock(mu_);
      return entered_;
    }));
    return run;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  size_t Rows() {
    auto s = store::Store::Open(config_.data_dir);
    return store::UnknownFaces(*s).size();
  }

  testing::ComEmbed embed_;
  std::stop_source stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

TEST_F(UnknownWorkerTest, AStoppedRunEndsItsPassBeforeItWrites) {
  auto run = RunToTheModel();
  stop_.request_stop();
  Release();
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(run.get(), RunEnd::kStopped);
  EXPECT_EQ(*embed_.calls, 1);
  EXPECT_EQ(Rows(), 0u);
}

TEST_F(UnknownWorkerTest, AFactoryResetDuringAPassLeavesNoRowForTheNewStore) {
  auto run = RunToTheModel();
  worker_->Reset({.level = "factory", .confirm = worker_->WorkerId()}, "cli");
  Release();
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(run.get(), RunEnd::kReset);
  worker_.reset();
  worker_ = Worker::New(config_);  // as serve builds the next worker
  EXPECT_TRUE(store::UnknownFaces(worker_->store()).empty());
  EXPECT_EQ(*embed_.calls, 1);
}

}  // namespace
}  // namespace tavrel::worker

// A manager's surroundings for tests: a store in a temporary data
// directory, a fake camera, a FakeClock, a scripted free-space figure and
// the system events the manager reported.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "recording/manager.h"
#include "recording/ring_testing.h"
#include "store/store.h"
#include "testkit/tempdir.h"

namespace tavrel::recording::testing {

class ManagerFixture : public ::testing::Test {
 protected:
  ManagerFixture() : store_(store::Store::Open(dir_ / "data")) {}

  Config MakeConfig() {
    Config c;
    c.store = store_.get();
    c.data_dir = data();
    c.source = camera_.Hook();
    c.clock = &clock_;
    c.mono = [this] { return std::chrono::milliseconds(mono_ms_.load()); };
    c.system = [this](const store::SystemEvent& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    };
    c.free_bytes = [this] {
      std::lock_guard lock(mu_);
      return free_bytes_ ? free_bytes_() : int64_t{-1};
    };
    return c;
  }

  // Scripts the free-space figure the manager reads.
  void FreeBytes(std::function<int64_t()> fn) {
    std::lock_guard lock(mu_);
    free_bytes_ = std::move(fn);
  }

  // Moves the clock while the manager's loop sleeps and returns once the
  // loop has done that wake's work and sleeps again.
  void Step(std::chrono::milliseconds d) {
    clock_.WaitForSleepers(1);
    const int calls = clock_.SleepCalls();
    clock_.Advance(d);
    clock_.WaitForSleepCall(calls + 1);
  }

  std::filesystem::path data() const { return dir_ / "data"; }

  void Settings(const std::string& did, const std::string& mode, const std::string& quality) {
    store::PutRecordingSettings(*store_, {did, mode, quality, false});
  }

  std::vector<store::SystemEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  testkit::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  base::FakeClock clock_{1'767'268'800'000};
  std::atomic<int64_t> mono_ms_{0};
  FakeCamera camera_;
  std::mutex mu_;
  std::vector<store::SystemEvent> events_;
  std::function<int64_t()> free_bytes_;
};

}  // namespace tavrel::recording::testing

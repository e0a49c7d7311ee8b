// A manager's surroundings for tests: a store in a temporary data
// directory, a fake camera, a FakeClock, a scripted free-space figure and
// the system events the manager reported.
#pragma once

#include <atomic>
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
    return c;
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
};

}  // namespace tavrel::recording::testing

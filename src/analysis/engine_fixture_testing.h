// The fixture of the engine's tests: a probed store and the engine.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analysis/engine_testing.h"
#include "testkit/tempdir.h"

namespace tavrel::analysis {

// A store in a temporary data directory whose every statement is probed,
// and the engine under test: TearDown closes it and fails the test when
// anything was called with the state lock held. Probe may come from any
// task.
class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_STATE_HOME", (tmp_ / "state").c_str(), 1);
    store_ = store::Store::Open(tmp_ / "data");
    EngineTesting::ProbeStatements(*store_, &store_probe_);
  }
  void TearDown() override {
    if (engine_) engine_->Close();
    EXPECT_THAT(violations_, ::testing::IsEmpty()) << "called out with the state lock held";
    engine_.reset();
    EngineTesting::ProbeStatements(*store_, nullptr);
  }
  // The probe asks whether any task holds the state lock, so it is sound
  // only where no other task may hold it meanwhile: store statements count
  // on the test's own (observing) task, not on the action runs' tasks,
  // which record results while the observing task may be in a rule scan.
  // Callbacks run only on the observing and timer tasks, which exclude
  // each other through the observation lock.
  void Probe(const std::string& where) {
    if (engine_ == nullptr || (where == "store" && std::this_thread::get_id() != observer_)) return;
    const bool held = EngineTesting::StateLockHeld(*engine_);
    std::lock_guard lock(probe_mu_);
    ++probes_[where];
    if (held) violations_.push_back(where);
  }

  const std::thread::id observer_ = std::this_thread::get_id();
  testkit::TempDir tmp_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Engine> engine_;
  std::mutex probe_mu_;
  std::map<std::string, int> probes_;    // guarded by probe_mu_
  std::vector<std::string> violations_;  // guarded by probe_mu_

 private:
  const std::function<void()> store_probe_ = [this] { Probe("store"); };
};

}  // namespace tavrel::analysis

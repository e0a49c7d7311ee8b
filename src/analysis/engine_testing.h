// Test access to the engine's insides: whether its state lock is held (the
// probe store and callback doubles run), its open records, and action runs.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "analysis/engine.h"
#include "store/store.h"
#include "testkit/tempdir.h"

namespace tavrel::analysis {

class EngineTesting {
 public:
  // Whether any task holds the state lock. Asked from a task of its own, so
  // that the caller may be the one holding it.
  static bool StateLockHeld(Engine& e) {
    bool held = false;
    std::thread([&] {
      if (e.mu_.try_lock()) {
        e.mu_.unlock();
      } else {
        held = true;
      }
    }).join();
    return held;
  }
  // The open record of a track; null when none.
  static OpenEventPtr Record(Engine& e, const std::string& did, uint64_t track) {
    std::lock_guard lock(e.mu_);
    auto it = e.tracks_.find({did, track});
    return it == e.tracks_.end() ? nullptr : it->second;
  }
  static void StartRun(Engine& e, std::function<void(std::stop_token)> run) { e.StartRun(std::move(run)); }
  // Blocks until no action run is running (or queued).
  static void WaitRuns(Engine& e) {
    std::unique_lock lock(e.runs_->mu);
    e.runs_->cv.wait(lock, [&] { return e.runs_->running == 0; });
  }
  // Has every statement that the store runs, the engine's included, call
  // *probe first; null removes the probe. *probe outlives its use.
  static void ProbeStatements(store::Store& s, const std::function<void()>* probe) {
    s.Run([probe](store::Db& db) {
      if (probe == nullptr) {
        sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
        return;
      }
      auto call = [](unsigned, void* p, void*, void*) {
        (*static_cast<const std::function<void()>*>(p))();
        return 0;
      };
      sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, call, const_cast<std::function<void()>*>(probe));
    });
  }
  static std::vector<std::chrono::milliseconds> PersonWaits(Engine& e) { return e.PersonWaits(); }
};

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
  void Probe(const std::string& where) {
    if (engine_ == nullptr) return;
    const bool held = EngineTesting::StateLockHeld(*engine_);
    std::lock_guard lock(probe_mu_);
    ++probes_[where];
    if (held) violations_.push_back(where);
  }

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

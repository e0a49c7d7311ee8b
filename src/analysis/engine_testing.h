// Test access to the engine's insides: whether its state lock is held (the
// probe store and callback doubles run), its open records, and action runs.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "analysis/engine.h"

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
};

}  // namespace tavrel::analysis

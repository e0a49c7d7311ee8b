// Test and benchmark access to the engine's insides: whether its state lock is held (the
// probe store and callback doubles run), its open records, and action runs.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "analysis/engine.h"
#include "rules/rule_json.h"
#include "store/events.h"
#include "store/store.h"

namespace tavrel::analysis {

// An enabled rule "rule_" + n in 16 digits, with these actions.
inline rules::Rule NumberedRule(int n, std::string trigger, std::vector<rules::Action> actions = {}) {
  rules::Rule r;
  std::string digits = std::to_string(n);
  r.id = "rule_" + std::string(16 - std::min<size_t>(16, digits.size()), '0') + digits;
  r.enabled = true;
  r.trigger.kind = std::move(trigger);
  r.actions = std::move(actions);
  return r;
}

// Stores the rule as the rules API would, created at created_ms.
inline void StoreRule(store::Store& s, const rules::Rule& r, int64_t created_ms) {
  store::PutRule(s, {.id = r.id, .definition = rules::Marshal(r), .created_ms = created_ms});
}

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
  // One occurrence through the rule scan, or path points through the zone
  // checks, as Observe makes them (with the observation lock).
  static void Fire(Engine& e, const OpenEventPtr& rec, int64_t now_ms, rules::Occurrence occ) {
    std::lock_guard obs(e.obs_mu_);
    e.Fire(rec, now_ms, nullptr, nullptr, std::move(occ));
  }
  static void Positions(Engine& e, const OpenEventPtr& rec, const std::vector<PathPoint>& path, int64_t now_ms) {
    std::lock_guard obs(e.obs_mu_);
    e.Positions(rec, path, now_ms);
  }
  static rules::Occurrence OccurrenceOf(Engine& e, std::string_view kind, const store::Event& ev, int64_t now_ms) {
    return e.OccurrenceOf(kind, ev, now_ms);
  }
  // Rules with a cooldown clock or a push group in memory.
  static size_t RuleMemory(Engine& e) {
    std::lock_guard lock(e.mu_);
    return e.last_fired_.size() + e.grouped_.size();
  }
  static std::vector<std::chrono::milliseconds> PersonWaits(Engine& e) { return e.PersonWaits(); }
};

}  // namespace tavrel::analysis

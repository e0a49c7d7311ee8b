// Lock decision traces, automatic tuning and the lock metrics in the
// worker.
//
// The decision hook keeps every armed object lock's recent per-frame
// decisions; the lock callback hands every lock update to TraceLock, which
// keeps state changes and people near locks and, for an event, writes the
// trace 5 s later, once the decisions after it have arrived. Every 30 s the
// tuning check lowers the sensitivity of a lock whose traces were marked
// false alarms in two incidents, re-references it and hands its camera's
// locks over again; every hour the metrics of the last day are logged and
// old closed lock incidents pruned. The routes list and show traces and
// answer the metrics; they are the owner's alone.
//
// Lifetime: Start registers the hook and the loop; Close removes the hook,
// cuts the writers' waits short (what is pending is written at once, while
// the store is still open) and waits for them. After Close nothing here
// touches the store or the reference files: the worker calls it before its
// store closes and before a factory reset wipes the folder.
//
// Threads: Decision runs on every camera's analysis task under the
// detector's hook registry lock. It allocates nothing and does no I/O once
// every lock has its ring (made when the lock is first seen): it finds the
// ring in its stripe of the history under the stripe's lock held shared,
// then appends and trims under the ring's own lock, which only its camera
// takes; so cameras never wait for each other (one mutex over the history
// made 8 cameras wait microseconds). A stripe's lock is held exclusively
// only to add a ring; emptying the history takes every stripe's lock in
// order. Lock order: a stripe's, then a ring's. TraceLock runs on the
// lock callback and touches the states and people under mu_ (and queues
// the writer under write_mu_). The writer and the loop rounds copy what
// they need under those locks and do their store work without them; no
// two of these locks are held together.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/engine.h"
#include "base/clock.h"
#include "base/json.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "locks/trace.h"
#include "store/lock_traces.h"
#include "store/locks.h"
#include "store/store.h"
#include "vision/lock/decision.h"

namespace tavrel::worker {

class Periodic;
class RouteBindings;
class TaskGroup;

inline constexpr std::chrono::milliseconds kTraceAfter{5000};
inline constexpr std::chrono::milliseconds kTuneCheckEvery{30'000};
inline constexpr std::chrono::milliseconds kLockMetricsEvery{3'600'000};

// History bounds: per lock 30 s and 600 decisions, 64 states, 30 s and 300
// people entries; each map emptied before it grows past 256 locks.
inline constexpr int64_t kHistoryMs = 30'000;
inline constexpr size_t kHistoryDecisions = 600;
inline constexpr size_t kHistoryStates = 64;
inline constexpr size_t kHistoryPeople = 300;
inline constexpr size_t kHistoryLocks = 256;
// Traces waiting for their writer; events beyond are counted and dropped.
inline constexpr size_t kPendingTraces = 1024;

struct LockTracesOptions {
  store::Store* store = nullptr;
  base::Clock* clock = nullptr;
  TaskGroup* tasks = nullptr;          // runs the writer while traces wait
  std::chrono::milliseconds after{0};  // event to trace; 0 means 5 s
  // After a tuning: drops the lock's learned picture and marks it unknown
  // (throws the decode or store error), then hands the camera's locks over.
  std::function<void(const store::StoredLock&)> rereference = {};
  std::function<void(const std::string& did)> push_locks = {};
  // The camera's lock states as viewers get them ([{id, state, ...}]), for
  // the metrics; throws the store's errors.
  std::function<json::Json(const std::string& did)> lock_states = {};
};

class LockTraces {
 public:
  explicit LockTraces(LockTracesOptions options);
  ~LockTraces();  // Close
  LockTraces(const LockTraces&) = delete;
  LockTraces& operator=(const LockTraces&) = delete;

  void BindRoutes(RouteBindings& b);
  // Registers the decision hook, the 30 s tuning check and the hourly
  // metrics log with incident pruning. Once.
  void Start(Periodic& periodic);
  // See the lifetime above. Idempotent; never from the hook.
  void Close();

  // The decision hook.
  void Decision(const lock::Decision& d);
  // One lock update: people near (no lock id), a state change (lock id and
  // state) or an event (lock id and event id), whose trace is queued.
  void TraceLock(const analysis::LockUpdate& u);
  // Traces queued and not yet written.
  size_t Pending();
  // Decisions held for the lock now.
  size_t HeldDecisions(std::string_view lock_id);

  // Builds and stores the trace of one event at once. Throws the store's
  // errors; kErrNotFound for a lock that is gone (or no trace table).
  void WriteTrace(const analysis::LockUpdate& u);

  // The tuning check; a stop cuts it short between tunings.
  void TuneCheck(std::stop_token stop = {});
  // One tuning of the lock for the false-alarm traces of event_ids.
  void AutoTune(const std::string& lock_id, const std::vector<std::string>& event_ids, int64_t now_ms);
  // The metrics object over the last `days` days. Throws the trace read's
  // error.
  json::OrderedJson Metrics(int64_t days);
  // "lock metrics" of the last day at info level; nothing on failure.
  void LogMetrics();
  // The hourly round: the metrics log.
  void Hourly();

  void HandleLockTraces(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleLockTrace(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleLockMetrics(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  // Decisions of one lock in a ring of kHistoryDecisions made at once.
  class Ring {
   public:
    Ring() : items_(kHistoryDecisions) {}
    // Appends d and drops what is older than 30 s before it.
    void Add(const locks::TraceDecision& d);
    std::vector<locks::TraceDecision> Copy();
    size_t Size();

   private:
    std::mutex mu_;  // guards the fields below
    std::vector<locks::TraceDecision> items_;
    size_t head_ = 0;  // the oldest
    size_t size_ = 0;
  };
  // One stripe of the decision history, by hash of the lock id; on a line
  // of its own so that stripes in use by two cameras do not share one.
  static constexpr size_t kStripes = 64;
  struct alignas(64) Stripe {
    std::shared_mutex mu;  // guards the entries of rings, not the rings
    std::map<std::string, Ring, std::less<>> rings;
  };
  Stripe& StripeOf(std::string_view lock_id);
  void EmptyDecisions();
  struct Queued {
    analysis::LockUpdate update;
    int64_t due_ms = 0;
  };

  bool Owner(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void Drain(std::stop_token group);
  json::OrderedJson TraceJson(const store::LockTrace& t, bool with_document);

  LockTracesOptions opts_;
  store::Store& store_;
  base::Clock& clock_;
  const std::chrono::milliseconds after_;

  std::array<Stripe, kStripes> dec_;
  std::atomic<size_t> dec_locks_{0};  // rings in all stripes; changed under a stripe's lock
  std::mutex mu_;                     // guards states_ and people_
  std::map<std::string, std::deque<locks::TraceState>, std::less<>> states_;
  std::map<std::string, std::deque<locks::TracePerson>, std::less<>> people_;

  std::mutex write_mu_;  // guards the fields below
  std::condition_variable drained_;
  std::deque<Queued> queue_;
  bool draining_ = false;  // a writer task runs
  bool closed_ = false;
  uint64_t dropped_ = 0;
  std::stop_source stop_;  // Close cuts the writer's wait short

  std::function<void()> remove_hook_;  // set by Start, called by Close
};

}  // namespace tavrel::worker

// The lock decision hook and the lock metrics; a plain program.
//
// 1. The hook: 8 threads, each one camera with 16 armed object locks,
//    handing every lock's decision of a frame to LockTraces::Decision as
//    the monitor does; nanoseconds per call (p50, p99, p99.9) and the
//    allocations once every lock has its ring (goal: p99 <= 1 us, none).
// 2. The metrics over 100,000 stored traces beside the bare store read of
//    the same traces.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "store/events.h"
#include "store/lock_traces.h"
#include "store/locks.h"
#include "store/store.h"
#include "testkit/alloc_count.h"
#include "testkit/tempdir.h"
#include "worker/hub/task_group.h"
#include "worker/locks/lock_traces.h"

using namespace tavrel;
using Clock = std::chrono::steady_clock;

namespace {

const int kCameras = std::getenv("BENCH_CAMERAS") ? std::atoi(std::getenv("BENCH_CAMERAS")) : 8;
constexpr int kLocks = 16;
constexpr int kFrames = 20'000;   // per camera, 10 fps for 2000 s of decisions
constexpr int kWarmFrames = 700;  // every ring full before counting

int64_t Ns(Clock::duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

int64_t At(std::vector<int64_t>& v, double q) {
  const size_t i = std::min(v.size() - 1, size_t(q * double(v.size())));
  std::nth_element(v.begin(), v.begin() + long(i), v.end());
  return v[i];
}

void Hook(worker::LockTraces& traces) {
  std::vector<std::vector<int64_t>> ns(kCameras);
  std::vector<uint64_t> allocs(kCameras);
  std::vector<std::thread> threads;
  for (int c = 0; c < kCameras; ++c) {
    threads.emplace_back([&, c] {
      std::vector<lock::Decision> ds(kLocks);
      for (int l = 0; l < kLocks; ++l) {
        char id[32];
        std::snprintf(id, sizeof id, "lock_%08x%08x", c, l);
        ds[size_t(l)].lock_id = id;
        ds[size_t(l)].refs = 1;
        ds[size_t(l)].obs = "present";
      }
      auto& mine = ns[size_t(c)];
      mine.reserve(size_t(kFrames) * kLocks);
      for (int f = 0; f < kWarmFrames + kFrames; ++f) {
        const bool counting = f >= kWarmFrames;
        testkit::alloc_counting = counting;
        for (auto& d : ds) {
          d.at_ms = 1'780'000'000'000 + int64_t(f) * 100;
          const auto t0 = Clock::now();
          traces.Decision(d);
          const auto t1 = Clock::now();
          if (counting) mine.push_back(Ns(t1 - t0));
        }
        testkit::alloc_counting = false;
      }
      allocs[size_t(c)] = testkit::thread_allocs;
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int64_t> all;
  uint64_t allocated = 0;
  for (int c = 0; c < kCameras; ++c) {
    all.insert(all.end(), ns[size_t(c)].begin(), ns[size_t(c)].end());
    allocated += allocs[size_t(c)];
  }
  // The cost of reading the clock twice, to subtract by eye.
  std::vector<int64_t> empty;
  for (int i = 0; i < 100'000; ++i) {
    const auto t0 = Clock::now();
    const auto t1 = Clock::now();
    empty.push_back(Ns(t1 - t0));
  }
  std::printf(
      "decision hook: %zu calls on %d threads (%d locks each): p50 %lld ns, p99 %lld ns, p99.9 %lld ns; "
      "timer alone p50 %lld ns, p99 %lld ns; allocations in steady state: %llu\n",
      all.size(), kCameras, kLocks, (long long)At(all, 0.5), (long long)At(all, 0.99), (long long)At(all, 0.999),
      (long long)At(empty, 0.5), (long long)At(empty, 0.99), (unsigned long long)allocated);
}

void Metrics(store::Store& s, worker::LockTraces& traces, int64_t now_ms) {
  constexpr int kTraces = 100'000;
  s.Tx([&](store::Db& db) {
    for (int i = 0; i < kTraces; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "evt_%016x", i);
      const int64_t at = now_ms - int64_t(i) * 6000;  // a week of traces
      char lock[32];
      std::snprintf(lock, sizeof lock, "lock_%016x", i % 128);
      db.Run(
          "INSERT INTO events (id, kind, did, start_ms, end_ms, open, updated_ms) VALUES (?, 'lock_moved', ?, ?, ?, 0, "
          "?)",
          id, "cam" + std::to_string(i % 8), at, at, at);
      db.Run(
          "INSERT INTO lock_traces (event_id, lock_id, did, kind, at_ms, onset_ms, sensitivity, params, trace, "
          "created_ms) VALUES (?, ?, ?, ?, ?, ?, 'medium', 'lock-2026-12-06-object', '{}', ?)",
          id, lock, "cam" + std::to_string(i % 8), i % 3 == 0 ? "lock_removed" : "lock_moved", at, at - 700, at);
    }
    return 0;
  });
  auto time = [](auto fn) {
    std::vector<int64_t> runs;
    for (int i = 0; i < 5; ++i) {
      const auto t0 = Clock::now();
      fn();
      runs.push_back(Ns(Clock::now() - t0));
    }
    return At(runs, 0.5);
  };
  size_t n = 0;
  const int64_t bare =
      time([&] { n = store::LockTraces(s, {.from_ms = now_ms - 7 * 86'400'000, .limit = kTraces}).size(); });
  const int64_t latencies = time([&] { store::PushLatencies(s, now_ms - 7 * 86'400'000); });
  int64_t total = 0;
  const int64_t metrics = time([&] { total = traces.Metrics(7)["decisions"]["total"].get<int64_t>(); });
  std::printf(
      "lock metrics over %lld traces: %.1f ms; the bare store read of them (%zu rows): %.1f ms; ratio %.2f; "
      "of the metrics, the store's push latency query over the same traces: %.1f ms\n",
      (long long)total, double(metrics) / 1e6, n, double(bare) / 1e6, double(metrics) / double(bare),
      double(latencies) / 1e6);
}

}  // namespace

int main() {
  testkit::TempDir dir;
  auto s = store::Store::Open(dir.path() / "data");
  base::FakeClock clock(1'780'000'000'000 + 2'000'000);
  worker::TaskGroup tasks;
  worker::LockTraces traces(worker::LockTracesOptions{.store = s.get(), .clock = &clock, .tasks = &tasks});
  Hook(traces);
  Metrics(*s, traces, clock.NowMs());
  traces.Close();
  return 0;
}

// The worker's camera paths: stream look-ups under contention (one key for
// every thread, or a key per thread) beside a bare map look-up under one
// mutex, and GET /v1/cameras with 0, 50 and 200 cameras beside GET
// /v1/status in the same run (p50 and p99; the quiet budget is 500 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "live/stream.h"
#include "owner_hub.h"
#include "store/cameras.h"
#include "worker/cameras/cameras.h"
#include "worker/worker.h"

namespace tavrel::worker {
namespace {

constexpr int kCameras = 200;

// One worker for the whole run, with kCameras enabled Mi Home cameras.
struct Hub : bench::OwnerHub {
  Hub() {
    mi->SetReady(true);
    SetCameras(kCameras);
  }

  void SetCameras(int n) {
    std::vector<store::Camera> rows;
    for (int i = 0; i < n; ++i) {
      store::Camera row;
      row.did = std::to_string(100000 + i);
      row.name = "Camera " + std::to_string(i);
      row.model = "chuangmi.camera.v1";
      row.ip = "192.168.1." + std::to_string(i % 250 + 2);
      row.region = "cn";
      row.provider = "mihome";
      rows.push_back(row);
    }
    store::SyncProviderCameras(worker->store(), "mihome", rows, false, 1);
    for (const auto& row : rows) store::UpdateCamera(worker->store(), row.did, {.enabled = true}, 1);
  }
};

Hub& TheHub() {
  static Hub* hub = new Hub();
  return *hub;
}

void BM_SourceSameKey(benchmark::State& state) {
  Hub& hub = TheHub();
  for (auto _ : state) benchmark::DoNotOptimize(hub.worker->cameras().Source("100000", "hd"));
}
BENCHMARK(BM_SourceSameKey)->ThreadRange(1, 8)->UseRealTime();

void BM_SourceKeyPerThread(benchmark::State& state) {
  Hub& hub = TheHub();
  const std::string did = std::to_string(100000 + state.thread_index());
  for (auto _ : state) benchmark::DoNotOptimize(hub.worker->cameras().Source(did, "hd"));
}
BENCHMARK(BM_SourceKeyPerThread)->ThreadRange(1, 8)->UseRealTime();

// The peer figure: the table look-up alone, under one mutex, same key.
void BM_MapUnderMutex(benchmark::State& state) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<int>> table = [] {
    std::map<std::string, std::shared_ptr<int>> t;
    for (int i = 0; i < kCameras; ++i) t["1000" + std::to_string(i) + "|192.168.1.2|hd|hd"] = std::make_shared<int>(i);
    return t;
  }();
  const std::string key = "10000|192.168.1.2|hd|hd";
  for (auto _ : state) {
    std::lock_guard lock(mu);
    benchmark::DoNotOptimize(table.find(key)->second);
  }
}
BENCHMARK(BM_MapUnderMutex)->ThreadRange(1, 8)->UseRealTime();

void Percentiles(benchmark::State& state, const std::function<void()>& call) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    call();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_ListCameras(benchmark::State& state) {
  Hub& hub = TheHub();
  const int n = static_cast<int>(state.range(0));
  store::ClearProviderCameras(hub.worker->store(), "mihome", 0);
  hub.SetCameras(n);
  for (int i = 0; i < n; ++i) hub.worker->cameras().Source(std::to_string(100000 + i), "hd");
  Percentiles(state, [&] {
    if (hub.Get("/v1/cameras").empty()) state.SkipWithError("GET /v1/cameras failed");
  });
  hub.SetCameras(kCameras);
}
BENCHMARK(BM_ListCameras)->Arg(0)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);

void BM_StatusBeside(benchmark::State& state) {
  Hub& hub = TheHub();
  Percentiles(state, [&] {
    if (hub.Get("/v1/status").empty()) state.SkipWithError("GET /v1/status failed");
  });
}
BENCHMARK(BM_StatusBeside)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrel::worker

// GET /v1/metrics as a scrape builds it: 64 cameras with analysis figures,
// eight analysis stages and the alert timings (stand-in statistics, since
// the analysis and event engines feed them later). Reports the body size.
#include <benchmark/benchmark.h>

#include "worker/upkeep/metrics.h"

namespace {

using namespace tavrel::worker;
using tavrel::vision::runtime::Stats;

MetricsInput SixtyFourCameras() {
  Stats timing;
  timing.calls = 123456;
  timing.items = 234567;
  timing.total = std::chrono::seconds(987);
  timing.p50 = std::chrono::microseconds(4321);
  timing.p95 = std::chrono::microseconds(12345);
  timing.max = std::chrono::milliseconds(250);
  MetricsInput in;
  AnalysisFigures a;
  for (int i = 0; i < 64; ++i) {
    const std::string did = "mihome:" + std::to_string(100000000 + i);
    a.cameras[did] = {"awake", 1'000'000u + i, 999'000u + i, 12, 3, 1, 2};
    in.cameras.push_back({did, 4, 25'000'000'000 + i});
  }
  for (const char* stage : {"decode", "detect", "track", "face", "embed", "classify", "review", "store"}) {
    a.stages[stage] = timing;
  }
  a.mean_batch = 3.25;
  in.analysis = a;
  in.alert_latency = {timing, timing};
  in.allocated_bytes = 123'456'789;
  in.disk_free = 987'654'321'000;
  in.cpu_percent = 12.345;
  return in;
}

void BM_RenderMetrics64Cameras(benchmark::State& state) {
  const MetricsInput in = SixtyFourCameras();
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string body = RenderMetrics(in);
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderMetrics64Cameras)->Unit(benchmark::kMicrosecond);

}  // namespace

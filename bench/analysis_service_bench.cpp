// The analysis service's hot paths beside baselines of the same run: the
// SD frame handler into a no-op sink beside a bare subscriber that only
// counts; the observation queue into a no-op engine beside a direct call;
// the status report of 16 cameras.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "analysis/manager.h"
#include "analysis/runner.h"
#include "analysis/service.h"
#include "base/clock.h"
#include "base/json.h"
#include "live/frames_testing.h"
#include "vision/pipeline/buffered.h"

namespace tavrel::analysis {
namespace {

using namespace std::chrono_literals;

class NoopSink : public CameraSink {
 public:
  PushFn Add(const std::string&, const std::string&) override {
    return [this](const live::Frame& f) { bytes_ += f.size(); };
  }
  void Remove(const std::string&) override {}
  size_t bytes_ = 0;
};

live::Frame Unit(bool key) {
  static const auto data = std::make_shared<const std::vector<uint8_t>>(4000, 0);
  return live::Frame{"H264", data, 0, key};
}

// Per frame: the count, the time, the runner's lock and the push.
void BM_FrameHandler(benchmark::State& state) {
  live::testing::ScriptedCamera cam({"H264"});
  auto sink = std::make_shared<NoopSink>();
  RunnerEnv env;
  env.source = [&](const std::string&) { return cam.stream; };
  env.sink = sink;
  env.stopped = std::make_shared<StoppedGate>(nullptr);
  env.clock = &base::SystemClock();
  env.stall_after = 3600s;
  env.backoff = &Manager::DefaultBackoff;
  auto r = std::make_shared<Runner>("cam", std::make_shared<const RunnerEnv>(std::move(env)));
  r->Start();
  r->OnFrame(Unit(true));
  while (r->Status().state != "running") std::this_thread::sleep_for(1ms);
  const live::Frame f = Unit(false);
  for (auto _ : state) r->OnFrame(f);
  benchmark::DoNotOptimize(sink->bytes_);
  r->Stop(5s);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameHandler);

// The baseline: a subscriber that only counts the frame and notes the time.
void BM_BareSubscriber(benchmark::State& state) {
  std::atomic<uint64_t> frames{0};
  std::atomic<int64_t> last{0};
  live::FrameSubscriber fn = [&](const live::Frame&) {
    frames.fetch_add(1, std::memory_order_relaxed);
    last.store(base::SystemClock().NowNs(), std::memory_order_relaxed);
  };
  const live::Frame f = Unit(false);
  for (auto _ : state) fn(f);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSubscriber);

class NoopEngine : public vision::pipeline::Observer {
 public:
  void Observe(vision::pipeline::Observation o) override { benchmark::DoNotOptimize(o.kind.size()); }
};

// Observations through the 1024 queue and its delivery task, drained.
void BM_ObservationQueue(benchmark::State& state) {
  NoopEngine engine;
  uint64_t dropped = 0;
  for (auto _ : state) {
    vision::pipeline::Buffered q(engine, 1024);
    vision::pipeline::Observation o;
    o.kind = "track_update";
    o.camera = "cam";
    for (int i = 0; i < 1000; ++i) q.Observe(o);
    q.Close();
    dropped += q.Dropped();
  }
  state.counters["dropped"] = double(dropped);
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ObservationQueue)->UseRealTime();

void BM_DirectObserve(benchmark::State& state) {
  NoopEngine engine;
  for (auto _ : state) {
    vision::pipeline::Observation o;
    o.kind = "track_update";
    o.camera = "cam";
    for (int i = 0; i < 1000; ++i) engine.Observe(o);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_DirectObserve);

// The status report of a service with 16 cameras (over a given sink, so
// without the pipeline's figures).
void BM_Status16(benchmark::State& state) {
  ServiceConfig cfg;
  cfg.source = [](const std::string&) -> std::shared_ptr<live::Stream> { throw Error("offline"); };
  cfg.hd_source = cfg.source;
  cfg.sink = std::make_shared<NoopSink>();
  auto s = Service::New(std::move(cfg));
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) ids.push_back("cam" + std::to_string(i));
  s->Sync(ids);
  for (auto _ : state) benchmark::DoNotOptimize(s->Status());
}
BENCHMARK(BM_Status16);

}  // namespace
}  // namespace tavrel::analysis

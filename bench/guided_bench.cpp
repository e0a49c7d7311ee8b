// The coverage engine's work per analysed frame on one core: Observe, Tick
// and Status of a running session with 5 persons in view, a full pose
// trail and full candidate lists (goal <= 20 us and no allocation; the
// pacing leaves 200 ms for the whole frame, models included), beside the
// bare body orientation estimate the engine runs twice per frame.
// Allocations: every operator new of the process during the timed loop,
// divided by the frames.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "testkit/alloc_count.h"
#include "vision/guided/coverage.h"
#include "vision/guided/coverage_testing.h"

namespace {

using namespace tavrel;
using namespace tavrel::guided;
using namespace tavrel::guided::testing;

void BM_FrameSteadyState(benchmark::State& state) {
  int64_t t = kT0;
  Coverage c = FilledSession(t);
  FrameObs obs = CrowdedFrame(t);
  if (!SessionIsFull(c)) state.SkipWithError("the session did not fill its buckets");
  // Warm up: a full trail, the hint settled.
  for (int i = 0; i < 20; ++i) {
    obs.at_ms = t += 200;
    c.Observe(obs);
  }
  int64_t frames = 0;
  const int64_t before = int64_t(testkit::TotalAllocs());
  for (auto _ : state) {
    obs.at_ms = t += 200;
    benchmark::DoNotOptimize(c.Observe(obs).state);
    benchmark::DoNotOptimize(c.Tick(t + 100).state);
    benchmark::DoNotOptimize(c.Status(t + 100).state);
    ++frames;
  }
  state.counters["allocs_per_frame"] =
      double(int64_t(testkit::TotalAllocs()) - before) / double(std::max<int64_t>(frames, 1));
  if (c.Done()) state.SkipWithError("the session ended");
}
BENCHMARK(BM_FrameSteadyState);

// The bare peer: one body orientation estimate of the same keypoints.
void BM_BodyOrientation(benchmark::State& state) {
  const Keypoints k = Body(0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(vision::pose::BodyOrientationFace(&k, vision::pose::FaceHint::kFound, {}));
  }
}
BENCHMARK(BM_BodyOrientation);

}  // namespace

// The lock monitor per analysed frame on one core, 640 x 360: Update with 1,
// 5 and 20 object locks and 10 tracks, the camera-moved worst case (every
// frame shifted beyond the limit, so the shift search never settles early),
// and one object signature per box. The baseline beside them is the
// monitor's fixed per-frame work alone: luma, grey-world gains, the edge
// map and the shift search of a still view.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vision/lock/lock_testing.h"
#include "vision/lock/luma.h"
#include "vision/lock/shift.h"
#include "vision/lock/signature.h"

namespace {

using namespace tavrel::lock;
using namespace std::chrono_literals;

constexpr int64_t kW = 640, kH = 360;

testing::Scene Scene640() {
  testing::Scene s;
  s.w = kW;
  s.h = kH;
  for (int i = 0; i < 5; ++i) {
    const float x = 0.1f + 0.16f * float(i);
    s.objects.push_back({{x, 0.55f, x + 0.08f, 0.75f}, {uint8_t(40 * i + 30), 160, 40}});
  }
  return s;
}

// n locks over the scene: object locks with a class, appearance locks and
// a zone, all reporting everything.
std::vector<Lock> Locks(int n) {
  static const char* kClasses[] = {"suitcase", "", "bicycle", "chair", ""};
  std::vector<Lock> out;
  for (int i = 0; i < n; ++i) {
    const float x = 0.05f + 0.045f * float(i % 20);
    Lock l = testing::ObjectLock("lock" + std::to_string(i), {x, 0.55f, x + 0.08f, 0.75f}, kClasses[i % 5]);
    if (i % 7 == 6) l.kind = LockKind::kZone;
    l.moved = l.removed = l.touched = l.entered = l.occluded = true;
    l.loiter = 30s;
    l.near_meters = i % 2 ? 1.0f : 0.0f;
    out.push_back(l);
  }
  return out;
}

// Ten tracks: people walking past and two cars.
std::vector<Track> Tracks(int frame) {
  std::vector<Track> out;
  for (uint64_t i = 0; i < 8; ++i) {
    const float x = float((frame * 3 + int(i) * 80) % 600) / 640;
    out.push_back(testing::Person(i + 1, {x, 0.3f, x + 0.05f, 0.8f}));
  }
  out.push_back(testing::Thing(20, "car", {0.6f, 0.5f, 0.8f, 0.7f}));
  out.push_back(testing::Thing(21, "suitcase", {0.1f, 0.55f, 0.18f, 0.75f}));
  return out;
}

void Run(benchmark::State& state, int shift_px) {
  testing::Scene scene = Scene640();
  const tavrel::img::RGB ref = scene.Paint();
  scene.shift_x = shift_px;
  const tavrel::img::RGB pic = scene.Paint();
  Monitor m;
  References refs;
  refs.day = ref.Clone();
  refs.day_at_ms = 1;
  const std::vector<Lock> locks = Locks(int(state.range(0)));
  m.SetLocks(locks, 1, refs);
  int64_t now = 1'000'000;
  m.Update(now, ref, {}, Tracks(0), false, false);  // the reference view
  int frame = 0;
  for (auto _ : state) {
    now += 200;
    ++frame;
    const std::vector<Track> tracks = Tracks(frame);
    benchmark::DoNotOptimize(m.Update(now, pic, {}, tracks, false, false));
  }
}

void BM_Update(benchmark::State& state) { Run(state, 0); }
BENCHMARK(BM_Update)->Arg(1)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond);

// Five locks, the view moved by the second argument in pixels on every
// frame: 40 is 10 cells, found by the search; 300 lies beyond its reach, so
// no candidate fits and fewer are abandoned early (the worst case).
void BM_UpdateCameraMoved(benchmark::State& state) { Run(state, int(state.range(1))); }
BENCHMARK(BM_UpdateCameraMoved)->Args({5, 40})->Args({5, 300})->Unit(benchmark::kMillisecond);

void BM_FrameMeasuresBaseline(benchmark::State& state) {
  const tavrel::img::RGB pic = Scene640().Paint();
  const Edges ref = EdgesOf(LumaOf(pic));
  for (auto _ : state) {
    const Luma luma = LumaOf(pic);
    benchmark::DoNotOptimize(GreyWorld(pic));
    benchmark::DoNotOptimize(Shift(ref, EdgesOf(luma), 16));
  }
}
BENCHMARK(BM_FrameMeasuresBaseline)->Unit(benchmark::kMillisecond);

void BM_SignatureOf(benchmark::State& state) {
  const tavrel::img::RGB pic = Scene640().Paint();
  const Luma luma = LumaOf(pic);
  const Gains gw = GreyWorld(pic);
  for (auto _ : state) benchmark::DoNotOptimize(SignatureOf(pic, luma, false, {0.1f, 0.55f, 0.18f, 0.75f}, gw));
}
BENCHMARK(BM_SignatureOf)->Unit(benchmark::kMicrosecond);

}  // namespace

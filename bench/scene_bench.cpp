// Per-picture and per-packet costs of the scene watchers, each beside a
// baseline of the same run: a tracker step with 20 tracks (goal <= 20 us)
// beside the assignment of its 20 x 20 cost matrix alone; a motion picture
// of 640 x 360 (goal <= 0.5 ms) beside one read of its bytes; a size-gate
// packet with 4,096 samples in the window (goal <= 1 us) beside one binary
// search of the window. Run on one core:
//   taskset -c 2 build/bench/bench_scene_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "vision/motion/detector.h"
#include "vision/motion/size_gate.h"
#include "vision/track/hungarian.h"
#include "vision/track/tracker.h"

namespace {

using namespace tavrel::vision;

// 20 people walking right at 50 px/s in a 15 fps stream, spread over the
// picture so each overlaps only its own track.
std::vector<track::Detection> People(int step) {
  std::vector<track::Detection> dets;
  for (int i = 0; i < 20; ++i) {
    const float x = float(i % 5) * 120 + float(step) * 50.0f / 15, y = float(i / 5) * 150;
    dets.push_back({{x, y, x + 40, y + 100}, 0.9f, 0});
  }
  return dets;
}

void BM_TrackerUpdate20(benchmark::State& state) {
  track::Tracker tr(track::Config{.max_lost = std::chrono::seconds(4)});
  int step = 0;
  for (int i = 0; i < 3; ++i, ++step) tr.Update(step * 66, People(step));
  for (auto _ : state) {
    auto out = tr.Update(step * 66, People(step));
    benchmark::DoNotOptimize(out);
    ++step;
    if (step > 900) {  // stay inside the picture
      state.PauseTiming();
      tr.Reset();
      step = 0;
      for (int i = 0; i < 3; ++i, ++step) tr.Update(step * 66, People(step));
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_TrackerUpdate20);

void BM_Hungarian20x20(benchmark::State& state) {
  std::mt19937 rng(56);
  std::vector<double> cost(400, track::kForbidden);
  for (int i = 0; i < 20; ++i) cost[i * 20 + i] = std::uniform_real_distribution<double>(0, 0.5)(rng);
  for (auto _ : state) benchmark::DoNotOptimize(track::Hungarian(cost, 20, 20));
}
BENCHMARK(BM_Hungarian20x20);

// Two 640 x 360 pictures: grey, and grey with a 60 x 120 white box.
std::vector<uint8_t> Scene(bool box) {
  std::vector<uint8_t> pix(640 * 360 * 3, 128);
  if (box) {
    for (int y = 100; y < 220; ++y)
      std::fill(pix.begin() + (y * 640 + 300) * 3, pix.begin() + (y * 640 + 360) * 3, 255);
  }
  return pix;
}

void BM_MotionUpdate640x360(benchmark::State& state) {
  const auto plain = Scene(false), boxed = Scene(true);
  motion::Detector d(motion::Config{});
  int64_t t = 0;
  for (int i = 0; i < 3; ++i) d.Update(t += 66, 640, 360, plain);
  bool odd = false;
  for (auto _ : state) {
    benchmark::DoNotOptimize(d.Update(t += 66, 640, 360, odd ? boxed : plain).moving);
    odd = !odd;
  }
}
BENCHMARK(BM_MotionUpdate640x360);

void BM_SumBytes640x360(benchmark::State& state) {
  const auto pix = Scene(true);
  for (auto _ : state) benchmark::DoNotOptimize(std::accumulate(pix.begin(), pix.end(), uint64_t{0}));
}
BENCHMARK(BM_SumBytes640x360);

void BM_SizeGateObserve4096(benchmark::State& state) {
  motion::SizeGate g(motion::SizeGateConfig{.window = std::chrono::hours(24)});
  std::mt19937 rng(4096);
  std::uniform_int_distribution<int64_t> size(2000, 6000);
  int64_t t = 0;
  for (size_t i = 0; i < motion::SizeGate::kMaxSamples; ++i) g.Observe(t += 33, size(rng));
  for (auto _ : state) benchmark::DoNotOptimize(g.Observe(t += 33, size(rng)));
}
BENCHMARK(BM_SizeGateObserve4096);

void BM_BinarySearch4096(benchmark::State& state) {
  std::vector<int64_t> sorted(4096);
  std::iota(sorted.begin(), sorted.end(), 2000);
  std::mt19937 rng(4096);
  std::uniform_int_distribution<int64_t> size(2000, 6000);
  for (auto _ : state) benchmark::DoNotOptimize(std::lower_bound(sorted.begin(), sorted.end(), size(rng)));
}
BENCHMARK(BM_BinarySearch4096);

}  // namespace

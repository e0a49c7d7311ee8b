// Kernels of the look describer on one core, each beside a baseline in the
// same run:
// - view::EstimateOf of a standing figure (goal <= 20 us) beside its bare
//   2,622 exponentials, glibc's and the estimate's own;
// - xcam::HsvHist of a 200 x 400 torso and Colours of a person in a 640 x 480
//   picture beside one plain pass summing the same pixels;
// - xcam::Gait of 30 pose frames;
// - look::Gray of the same torso box beside the same pixel pass.
#include <benchmark/benchmark.h>

#include <cmath>

#include "vision/look/describer.h"
#include "vision/pose/skeleton_testing.h"
#include "vision/view/estimate.h"
#include "vision/view/exp.h"
#include "vision/xcam/colours.h"
#include "vision/xcam/gait.h"

namespace {

using namespace tavrel;

void BM_ViewEstimate(benchmark::State& state) {
  const auto kps = vision::pose::testing::Project({.yaw = 30, .elevation = 40});
  std::array<view::Point2, view::kKeypointCount> p;
  std::array<float, view::kKeypointCount> sc;
  for (size_t k = 0; k < p.size(); ++k) p[k] = {kps[k].x, kps[k].y}, sc[k] = kps[k].score;
  for (auto _ : state) benchmark::DoNotOptimize(view::EstimateOf(p, sc));
}
BENCHMARK(BM_ViewEstimate);

// The floor under it: the grid's exponentials alone, glibc's and the
// estimate's own (the same bits everywhere), on the same arguments.
template <double (*exp)(double)>
void BM_ViewEstimateExpsOnly(benchmark::State& state) {
  for (auto _ : state) {
    double sum = 0;
    for (int i = 0; i < 2622; ++i) sum += exp(-0.37 - i * 1e-4);
    benchmark::DoNotOptimize(sum);
  }
}
double LibmExp(double x) { return std::exp(x); }
BENCHMARK(BM_ViewEstimateExpsOnly<LibmExp>);
BENCHMARK(BM_ViewEstimateExpsOnly<view::Exp>);

img::RGB Noise(int64_t w, int64_t h) {
  base::Bytes pix(size_t(w * h * 3));
  uint32_t x = 12345;
  for (auto& b : pix) b = uint8_t((x = x * 1664525 + 1013904223) >> 24);
  return *img::RGB::FromPixels(w, h, std::move(pix));
}

void BM_HsvHist(benchmark::State& state) {
  const img::RGB pic = Noise(640, 480);
  for (auto _ : state) benchmark::DoNotOptimize(xcam::HsvHist(pic, {200, 40, 400, 440}));
}
BENCHMARK(BM_HsvHist);

// The floor: the same quarter of the pixels read and summed.
void BM_HsvHistPixelPassOnly(benchmark::State& state) {
  const img::RGB pic = Noise(640, 480);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (int64_t y = 40; y < 440; y += 2)
      for (int64_t x = 200; x < 400; x += 2)
        for (int c = 0; c < 3; ++c) sum += pic.pix()[size_t(3 * (y * 640 + x) + c)];
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_HsvHistPixelPassOnly);

void BM_Colours(benchmark::State& state) {
  const img::RGB pic = Noise(640, 480);
  const auto kps = vision::pose::testing::Project({.elevation = 20, .scale = 250, .cx = 320, .cy = 250});
  for (auto _ : state) benchmark::DoNotOptimize(xcam::Colours(pic, kps));
}
BENCHMARK(BM_Colours);

void BM_Gait(benchmark::State& state) {
  std::vector<xcam::PoseFrame> frames;
  for (int i = 0; i < 30; ++i) {
    const double t = 0.1 * i + 0.01;
    auto k = vision::pose::testing::Project({.yaw = 90, .stride = 25 * std::sin(6.283 * t), .cx = 100, .cy = 200});
    std::vector<xcam::KP> kp;
    for (const auto& p : k) kp.push_back({p.x / 200, p.y / 400, 0.9f});
    frames.push_back({std::chrono::nanoseconds(int64_t(t * 1e9)), kp, 200, 400});
  }
  for (auto _ : state) benchmark::DoNotOptimize(xcam::Gait(frames));
}
BENCHMARK(BM_Gait);

void BM_Gray(benchmark::State& state) {
  const img::RGB pic = Noise(640, 480);
  for (auto _ : state) benchmark::DoNotOptimize(look::Gray(pic, {200, 40, 400, 440}));
}
BENCHMARK(BM_Gray);

}  // namespace

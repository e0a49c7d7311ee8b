// Kernels of the look describer on one core, each beside a baseline in the
// same run:
// - view::EstimateOf of a standing figure (goal <= 20 us) beside its bare
//   2,622 exponentials, glibc's and the estimate's own;
#include <benchmark/benchmark.h>

#include <cmath>

#include "vision/pose/skeleton_testing.h"
#include "vision/view/estimate.h"
#include "vision/view/exp.h"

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

}  // namespace

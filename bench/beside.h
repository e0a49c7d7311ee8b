// Timing a measured call beside its baseline within each iteration, in
// alternating order: this machine's CPUs switch between two speeds (about
// 1.7x apart) for seconds at a time, so two benchmarks run one after the
// other can land in different speeds.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

namespace tavrel::bench {

// Runs measured and bare in turn each iteration. The iteration's time is
// measured's (register the benchmark with UseManualTime); bare_ms is bare's
// mean and ratio measured's total over bare's.
template <class Measured, class Bare>
void TimeBeside(benchmark::State& state, Measured&& measured, Bare&& bare) {
  const auto timed = [](auto&& run) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  double measured_s = 0, bare_s = 0;
  bool measured_first = true;
  for (auto _ : state) {
    double m = 0, b = 0;
    if (measured_first) {
      m = timed(measured);
      b = timed(bare);
    } else {
      b = timed(bare);
      m = timed(measured);
    }
    measured_first = !measured_first;
    state.SetIterationTime(m);
    measured_s += m;
    bare_s += b;
  }
  const double n = double(state.iterations());
  state.counters["bare_ms"] = bare_s / n * 1e3;
  state.counters["ratio"] = bare_s > 0 ? measured_s / bare_s : 0;
}

}  // namespace tavrel::bench

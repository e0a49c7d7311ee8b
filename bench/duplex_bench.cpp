// The duplex analysis of a talk call, run at most every 500 ms on the media
// port's network thread under the call's lock: a full six-second history
// (300 bins) with an echo, and the bound where all 73 lags are tried in
// full (both correlations and the voiced pairs). Goal: at most 1 ms.
#include <benchmark/benchmark.h>

#include <random>

#include "worker/talk/duplex_meter.h"
#include "worker/talk/duplex_verdict.h"

namespace tavrel::worker {
namespace {

// Speech bursts with their echo 9 bins (180 ms) later, 15 dB down, over
// room noise; every bin written, heard and most voiced.
DuplexMeter EchoHistory() {
  DuplexMeter m;
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> jitter(-8, 8);
  std::vector<double> said(DuplexMeter::kBins);
  bool talking = false;
  int left = 0;
  for (int i = 0; i < DuplexMeter::kBins; ++i) {
    if (left-- == 0) {
      talking = !talking;
      left = talking ? 3 + int(rng() % 10) : 2 + int(rng() % 9);
    }
    said[size_t(i)] = talking ? -20 + jitter(rng) : -100;
    const int64_t t = int64_t(i) * DuplexMeter::kBinNs;
    m.Sent(t, talking, talking ? said[size_t(i)] : -55, -56);
    m.Wrote(t);
    m.Heard(t, i >= 9 && said[size_t(i - 9)] > -100 ? said[size_t(i - 9)] - 15 : -50 + jitter(rng) / 5);
  }
  return m;
}

void BM_AnalyseEcho(benchmark::State& state) {
  DuplexMeter m = EchoHistory();
  const int64_t t = int64_t(DuplexMeter::kBins - 1) * DuplexMeter::kBinNs;
  for (auto _ : state) benchmark::DoNotOptimize(Analyse(m, t, 0));
  const auto verdict = Analyse(m, t, 0);
  state.counters["echo_ms"] = verdict && verdict->state == "echo" ? double(verdict->echo_ms) : -1;
}
BENCHMARK(BM_AnalyseEcho)->Unit(benchmark::kMicrosecond);

void BM_AllLagsInFull(benchmark::State& state) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> level(-40, 40);
  DuplexSeries s, h, ds, dh, r;
  DuplexFlags w;
  for (int i = 0; i < DuplexMeter::kBins; ++i) {
    s[size_t(i)] = std::abs(level(rng));
    h[size_t(i)] = level(rng);
    r[size_t(i)] = h[size_t(i)] - 40;
    w[size_t(i)] = i % 3 != 0;
    ds[size_t(i)] = i == 0 ? 0 : s[size_t(i)] - s[size_t(i - 1)];
    dh[size_t(i)] = i == 0 ? 0 : h[size_t(i)] - h[size_t(i - 1)];
  }
  for (auto _ : state) {
    double sum = 0;
    for (int k = kMinLag; k <= kMaxLag; ++k) {
      const size_t len = size_t(DuplexMeter::kBins - k);
      sum += Pearson({s.data(), len}, {h.data() + k, len});
      sum += Pearson({ds.data(), len}, {dh.data() + k, len});
      sum += Inner(s, h, k);
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(MutedWhilePlaying(w, r));
  }
}
BENCHMARK(BM_AllLagsInFull)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavrel::worker

// Hot helpers called per request or per record: camera-id normalising, the
// float32 JSON formatting and log formatting.
#include <benchmark/benchmark.h>

#include "base/json.h"
#include "base/log.h"
#include "camid/camid.h"

namespace {

void BM_NormalizeBare(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tavrel::camid::Normalize("123456789"));
}
BENCHMARK(BM_NormalizeBare);

void BM_NormalizeProvider(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tavrel::camid::Normalize("rtsp:front_door-2"));
}
BENCHMARK(BM_NormalizeProvider);

void BM_Float32Json(benchmark::State& state) {
  float v = 0.9f;
  for (auto _ : state) {
    tavrel::json::Json j = {{"score", tavrel::json::Float32(v)}};
    benchmark::DoNotOptimize(tavrel::json::Dump(j));
  }
}
BENCHMARK(BM_Float32Json);

void BM_LogFormat(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(tavrel::log::Format(1'700'000'000'000, tavrel::log::Level::kInfo, "stream online",
                                                 {{"did", "123456789"}, {"retries", 2}, {"note", "two words"}}));
  }
}
BENCHMARK(BM_LogFormat);

}  // namespace

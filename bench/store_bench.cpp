// Opening the database: a new file through all migrations, and an existing
// one that is already up to date (the start-up path of every console
// command).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "store/store.h"

namespace {

namespace fs = std::filesystem;

fs::path BenchDir(const char* name) {
  fs::path dir = fs::temp_directory_path() / ("tavrel-bench-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(dir);
  return dir;
}

void BM_OpenNew(benchmark::State& state) {
  fs::path dir = BenchDir("new");
  for (auto _ : state) {
    benchmark::DoNotOptimize(tavrel::store::Store::Open(dir));
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenNew)->Unit(benchmark::kMillisecond);

void BM_Reopen(benchmark::State& state) {
  fs::path dir = BenchDir("reopen");
  tavrel::store::Store::Open(dir);
  for (auto _ : state) benchmark::DoNotOptimize(tavrel::store::Store::Open(dir));
  fs::remove_all(dir);
}
BENCHMARK(BM_Reopen)->Unit(benchmark::kMillisecond);

}  // namespace

// DeleteSample in a gallery of 20, 50, 100 and 200 people (four 512-float
// face samples each), whose write rebuilds everyone's thresholds, beside a
// bare SQLite delete of one row among as many in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "store/db.h"
#include "vision/gallery/gallery_testing.h"

namespace {

namespace fs = std::filesystem;
namespace g = tavrel::gallery;

constexpr int kSamples = 4;

fs::path BenchDir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("tavrel-bench-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(dir);
  return dir;
}

std::vector<float> RandomUnit(std::mt19937& rng) {
  std::normal_distribution<float> n;
  std::vector<float> v(512);
  double sum = 0;
  for (float& x : v) {
    x = n(rng);
    sum += double(x) * x;
  }
  for (float& x : v) x = float(x / std::sqrt(sum));
  return v;
}

void BM_DeleteSample(benchmark::State& state) {
  const int people = int(state.range(0));
  const fs::path dir = BenchDir("thresholds-" + std::to_string(people));
  auto s = g::Store::Open(dir, g::TestKey());
  std::mt19937 rng(7);
  std::vector<std::string> ids, victims;
  for (int p = 0; p < people; ++p) {
    ids.push_back(s->CreatePerson("P" + std::to_string(p), true).id);
    for (int i = 0; i < kSamples; ++i) {
      const std::string id = g::Enrol(*s, ids.back(), {.plain = RandomUnit(rng), .refresh = false});
      if (i > 0) victims.push_back(id);
    }
  }
  s->Update([&](g::Wtx& tx) { s->Refresh(tx, ids); });
  // Warm: the first write after opening reads everyone once.
  s->DeleteSample(victims.back());
  victims.pop_back();
  for (auto _ : state) {
    if (victims.empty()) {
      state.SkipWithError("out of samples");
      break;
    }
    s->DeleteSample(victims.back());
    victims.pop_back();
  }
  s->Close();
  fs::remove_all(dir);
}
BENCHMARK(BM_DeleteSample)->Arg(20)->Arg(50)->Arg(100)->Arg(200)->Iterations(10)->Unit(benchmark::kMillisecond);

// The baseline: one row deleted, in its own transaction, among as many.
void BM_BareDelete(benchmark::State& state) {
  const int rows = int(state.range(0)) * kSamples;
  const fs::path dir = BenchDir("bare-delete");
  fs::create_directories(dir);
  auto db = tavrel::store::Db::Open((dir / "bare.db").string());
  db->Run("CREATE TABLE t (id INTEGER PRIMARY KEY, data BLOB)");
  for (int i = 0; i < rows; ++i) db->Run("INSERT INTO t (id, data) VALUES (?, zeroblob(2100))", int64_t(i));
  int64_t next = rows - 1;
  for (auto _ : state) {
    db->Run("BEGIN IMMEDIATE");
    db->Run("DELETE FROM t WHERE id = ?", next--);
    db->Run("COMMIT");
  }
  db.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_BareDelete)->Arg(20)->Arg(50)->Arg(100)->Arg(200)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

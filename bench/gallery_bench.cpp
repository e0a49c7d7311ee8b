// The gallery, each figure beside a bare SQLite baseline of the same run:
// the people list of 200 people (names opened, counts read) beside a select
// of the same rows; CreatePerson's latency while 16 threads read beside a
// bare insert under the same readers; and Open of a gallery of 200 people
// with 5,000 sample files, the orphan sweep included, beside a bare open
// reading the same names and listing the same folder.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/ids.h"
#include "store/db.h"
#include "vision/gallery/labels.h"
#include "vision/gallery/store.h"

namespace {

namespace fs = std::filesystem;
using tavrel::gallery::Store;

const tavrel::base::Bytes kKey(32, 7);

fs::path BenchDir(const char* name) {
  fs::path dir = fs::temp_directory_path() / ("tavrel-bench-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(dir);
  return dir;
}

// 200 people; with files, 20 samples each, every fourth with a thumbnail:
// 5,000 files in all.
fs::path Gallery(const char* name, bool files) {
  fs::path dir = BenchDir(name);
  auto s = Store::Open(dir, kKey);
  for (int i = 0; i < 200; ++i) {
    auto p = s->CreatePerson("Person number " + std::to_string(i), true);
    if (!files) continue;
    s->Update([&](tavrel::gallery::Wtx& tx) {
      for (int k = 0; k < 20; ++k) {
        std::string smp = tavrel::base::NewId("smp_");
        namespace labels = tavrel::gallery::labels;
        std::string blob = s->blobs().Write(s->keys().blob(), tavrel::base::Bytes(2048, 1),
                                            {labels::kSampleFile, smp, labels::kOriginal});
        std::string thumb = k % 4 != 0 ? ""
                                       : s->blobs().Write(s->keys().blob(), tavrel::base::Bytes(256, 2),
                                                          {labels::kSampleFile, smp, labels::kThumbnail});
        tx.Exec(
            "INSERT INTO samples (id, person_id, type, source, origin, status, pose, content_mac, blob, thumb, "
            "size, created_at) VALUES (?, ?, 'face', 'upload', 'user', 'accepted', 'front', x'00', ?, ?, 2048, 1)",
            smp, p.id, blob, thumb);
      }
    });
  }
  return dir;
}

void BM_ListPeople200(benchmark::State& state) {
  fs::path dir = Gallery("list", false);
  auto s = Store::Open(dir, kKey);
  for (auto _ : state) benchmark::DoNotOptimize(s->ListPeople());
  s->Close();
  fs::remove_all(dir);
}
BENCHMARK(BM_ListPeople200)->Unit(benchmark::kMicrosecond);

// The baseline: the same rows read by a bare select, nothing opened.
void BM_BareSelect200(benchmark::State& state) {
  fs::path dir = Gallery("bare", false);
  auto db = tavrel::store::Db::Open(dir / "gallery.db");
  for (auto _ : state) {
    auto q = db->Query("SELECT id, name, consent_at, created_at FROM people ORDER BY seq");
    size_t n = 0;
    while (q.Step()) {
      benchmark::DoNotOptimize(q.Text(0));
      benchmark::DoNotOptimize(q.Blob(1));
      ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  db->Close();
  fs::remove_all(dir);
}
BENCHMARK(BM_BareSelect200)->Unit(benchmark::kMicrosecond);

// Latency percentiles of write() while 16 threads list people.
template <class Write>
void WhileReading(benchmark::State& state, Store& s, Write write) {
  std::atomic<bool> stop{false};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 16; ++i) {
    readers.emplace_back([&] {
      while (!stop) s.ListPeople();
    });
  }
  std::vector<double> ms;
  int i = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    write(i++);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  stop = true;
  readers.clear();
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
}

void BM_CreatePersonWhileReading(benchmark::State& state) {
  fs::path dir = Gallery("create", false);
  auto s = Store::Open(dir, kKey);
  WhileReading(state, *s, [&](int i) { s->CreatePerson("New person " + std::to_string(i), true); });
  s->Close();
  fs::remove_all(dir);
}
BENCHMARK(BM_CreatePersonWhileReading)->Unit(benchmark::kMillisecond)->Iterations(400)->UseRealTime();

// The baseline: a bare immediate transaction inserting the same sealed row
// on a connection of its own, under the same readers.
void BM_BareInsertWhileReading(benchmark::State& state) {
  fs::path dir = Gallery("insert", false);
  auto s = Store::Open(dir, kKey);
  auto db = tavrel::store::Db::Open(dir / "gallery.db");
  db->Exec("PRAGMA synchronous = NORMAL");
  WhileReading(state, *s, [&](int i) {
    std::string id = "per_bare" + std::to_string(i);
    tavrel::store::Transaction tx(*db);
    db->Run("INSERT INTO people (id, name, consent_at, created_at) VALUES (?, ?, 1, 1)", id,
            s->keys().SealName(tavrel::gallery::labels::kPersonKind, id, "New person"));
    tx.Commit();
  });
  db->Close();
  s->Close();
  fs::remove_all(dir);
}
BENCHMARK(BM_BareInsertWhileReading)->Unit(benchmark::kMillisecond)->Iterations(400)->UseRealTime();

void BM_Open200People5000Files(benchmark::State& state) {
  fs::path dir = Gallery("open", true);
  for (auto _ : state) {
    auto s = Store::Open(dir, kKey);
    benchmark::DoNotOptimize(s.get());
    state.PauseTiming();
    s->Close();
    state.ResumeTiming();
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_Open200People5000Files)->Unit(benchmark::kMillisecond);

// The baseline: a bare connection reading the same file names and listing
// the same folder.
void BM_BareOpenAndList(benchmark::State& state) {
  fs::path dir = Gallery("bareopen", true);
  for (auto _ : state) {
    auto db = tavrel::store::Db::Open(dir / "gallery.db");
    size_t n = 0;
    for (const char* sql : {"SELECT blob FROM samples", "SELECT thumb FROM samples WHERE thumb != ''"}) {
      auto q = db->Query(sql);
      while (q.Step()) n += q.Text(0).size();
    }
    for (const auto& e : fs::directory_iterator(dir / "blobs")) n += e.path().filename().native().size();
    benchmark::DoNotOptimize(n);
    db->Close();
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_BareOpenAndList)->Unit(benchmark::kMillisecond);

}  // namespace

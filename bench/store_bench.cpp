// Opening the database (a new file through all migrations, and an existing
// one already up to date: the start-up path of every console command), and
// the hottest event paths with 100,000 rows present.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "store/events.h"
#include "store/review.h"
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

// A store holding 100,000 closed, reviewed events over 10 cameras.
class EventsFixture : public benchmark::Fixture {
 public:
  void SetUp(const benchmark::State&) override {
    if (store_) return;
    dir_ = BenchDir("events");
    store_ = tavrel::store::Store::Open(dir_);
    store_->Tx([](tavrel::store::Db& db) {
      for (int64_t i = 0; i < 100000; ++i) {
        db.Run(
            "INSERT INTO events (id, kind, did, start_ms, end_ms, open, updated_ms, review_kind, review_end_ms) "
            "VALUES (printf('evt_%016x', ?1), 'person_any', 'cam' || (?1 % 10), ?1 * 1000, ?1 * 1000 + 500, 0, "
            "?1 * 1000, 'person_any', ?1 * 1000 + 500)",
            i);
      }
    });
  }
  ~EventsFixture() override {
    store_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

 protected:
  fs::path dir_;
  std::unique_ptr<tavrel::store::Store> store_;
  int64_t next_ = 0;
};

BENCHMARK_F(EventsFixture, PutEvent)(benchmark::State& state) {
  tavrel::store::Event e;
  e.kind = "person_known";
  e.did = "cam1";
  e.group_ids = {"grp_1"};
  for (auto _ : state) {
    e.id = "evt_new" + std::to_string(next_++);
    e.start_ms = 200000000 + next_;
    e.end_ms = e.updated_ms = e.start_ms + 1;
    tavrel::store::PutEvent(*store_, e);
  }
}

BENCHMARK_F(EventsFixture, ListEventsPage)(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        tavrel::store::ListEvents(*store_, {.did = "cam3", .before_ms = 50000000, .before_id = "evt_z", .limit = 51}));
  }
}

// The app's first page of displayed events, of every camera and of one.
BENCHMARK_F(EventsFixture, ListReviewPage)(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tavrel::store::ListReview(*store_, {.limit = 51}));
}

BENCHMARK_F(EventsFixture, ListReviewCameraPage)(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tavrel::store::ListReview(*store_, {.cameras = {"cam3"}, .limit = 51}));
}

// One clean-up batch of 500 with half the rows expired, beside the full
// scan and sort of the closed rows by their own end (the query before
// expiry went by displayed event) on the same rows.
BENCHMARK_F(EventsFixture, ExpiredEventsBatch)(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tavrel::store::ExpiredEvents(*store_, 50'000'000, 500));
}

BENCHMARK_F(EventsFixture, ExpiredByOwnEndFullScan)(benchmark::State& state) {
  for (auto _ : state) {
    store_->Run([](tavrel::store::Db& db) {
      auto q = db.Query(
          "SELECT id, COALESCE(snapshot, '') FROM events WHERE pinned = 0 AND open = 0 AND end_ms < ? "
          "ORDER BY end_ms LIMIT ?",
          int64_t{50'000'000}, int64_t{500});
      int n = 0;
      while (q.Step()) ++n;
      benchmark::DoNotOptimize(n);
    });
  }
}

}  // namespace

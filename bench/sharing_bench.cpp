// GET /v1/view-log on a view log of 100,000 rows: a page of 200 from the
// top and one deep behind a cursor, through the worker's route table (owner
// stamp, query reader, store, JSON reply). Beside each, the same SQL run
// by bare SQLite on the same database file in the same run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>

#include "httpserver/mux.h"
#include "httpserver/recorder.h"
#include "owner_hub.h"
#include "store/db.h"
#include "worker/worker.h"

namespace tavrel::worker {
namespace {

constexpr int kRows = 100'000;
// 90,000 rows newer than the cursor.
constexpr int64_t kDeepId = 10'000;
std::string DeepCursor() { return std::to_string(kDeepId * 1000) + "." + std::to_string(kDeepId); }

struct Hub : bench::OwnerHub {
  Hub() {
    worker->store().Tx([](store::Db& db) {
      for (int i = 1; i <= kRows; ++i) {
        db.Run("INSERT INTO view_log (grant_id, account_id, did, session, start_ms, end_ms) VALUES (?, ?, ?, ?, ?, ?)",
               "g" + std::to_string(i % 50), "viewer-1", "rtsp:cam" + std::to_string(i % 16), "live_session",
               int64_t{i} * 1000, int64_t{i} * 1000 + 500);
      }
    });
  }
  std::filesystem::path Db() const { return worker->store().Path("tavrel.db"); }
};

Hub& TheHub() {
  static Hub* hub = new Hub();
  return *hub;
}

void Page(benchmark::State& state, const std::string& query) {
  Hub& hub = TheHub();
  for (auto _ : state) {
    httpserver::Request r;
    r.method = "GET";
    r.path = "/v1/view-log";
    r.query = query;
    r.target = r.path + "?" + query;
    hub.mux->Prepare(r);
    r.SetBody("", false);
    httpserver::ResponseRecorder w;
    hub.mux->Serve(w, r);
    if (w.status() != 200) state.SkipWithError("not 200");
    benchmark::DoNotOptimize(w.body().size());
  }
}

void BM_ViewLogFirstPage(benchmark::State& state) { Page(state, "limit=200"); }
BENCHMARK(BM_ViewLogFirstPage)->Unit(benchmark::kMicrosecond);

void BM_ViewLogDeepPage(benchmark::State& state) { Page(state, "limit=200&cursor=" + DeepCursor()); }
BENCHMARK(BM_ViewLogDeepPage)->Unit(benchmark::kMicrosecond);

// The baseline: the store's SQL for the same page on bare SQLite, rows
// stepped and their columns read, nothing else.
void Bare(benchmark::State& state, bool deep) {
  Hub& hub = TheHub();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(hub.Db().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    state.SkipWithError("no database");
    return;
  }
  const char* sql = deep ? "SELECT id, grant_id, account_id, did, session, start_ms, COALESCE(end_ms, 0) FROM view_log "
                           "WHERE (start_ms, id) < (?1, ?2) ORDER BY start_ms DESC, id DESC LIMIT 201"
                         : "SELECT id, grant_id, account_id, did, session, start_ms, COALESCE(end_ms, 0) FROM view_log "
                           "ORDER BY start_ms DESC, id DESC LIMIT 201";
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  for (auto _ : state) {
    sqlite3_reset(stmt);
    if (deep) {
      sqlite3_bind_int64(stmt, 1, kDeepId * 1000);
      sqlite3_bind_int64(stmt, 2, kDeepId);
    }
    int64_t sum = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      sum += sqlite3_column_int64(stmt, 0) + sqlite3_column_bytes(stmt, 1) + sqlite3_column_bytes(stmt, 4);
    }
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

void BM_BareSqliteFirstPage(benchmark::State& state) { Bare(state, false); }
BENCHMARK(BM_BareSqliteFirstPage)->Unit(benchmark::kMicrosecond);

void BM_BareSqliteDeepPage(benchmark::State& state) { Bare(state, true); }
BENCHMARK(BM_BareSqliteDeepPage)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavrel::worker

// GET /v1/stats over 366 days of a busy hub (1,000,000 displayed events on
// 8 cameras, 100,000 check-ins, 20,000 incidents) in Berlin's zone, so the
// range holds both of its clock changes: the whole report through the
// route table as the owner, with and without a camera filter, beside bare
// SQLite running the very statements the report prepared (caught as it
// prepared them, values bound the same way) on the same file in the same
// run. BM_StatsReport repeats the same range on one connection (the
// report keeps its counts while the database is unchanged);
// BM_StatsReportCold asks it first on a new connection after a day of
// writes.
//
// The database is built once into TAVREL_BENCH_CACHE and reused; delete
// that folder to build it again.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "httpserver/mux.h"
#include "httpserver/recorder.h"
#include "owner_hub.h"
#include "store/stats.h"
#include "store/store.h"
#include "worker/stats/stats_report.h"

namespace tavrel::worker {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kDay = 86'400'000;
constexpr int64_t kStart = 19'700 * kDay;  // 2023-12-09 UTC
constexpr int64_t kFrom = kStart + 20 * kDay;
constexpr int64_t kTo = kFrom + 366 * kDay - 1;
constexpr int64_t kEvents = 1'000'000;
constexpr int64_t kCheckins = 100'000;

void Build(const fs::path& dir) {
  fs::remove_all(dir);
  auto s = store::Store::Open(dir);
  s->Tx([](store::Db& db) {
    db.Run(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1) "
        "INSERT INTO events (id, kind, did, start_ms, end_ms, updated_ms, review_kind, review_people, "
        "review_unknown, review_kinds) SELECT printf('evt_%016x', i), 'person_any', 'rtsp:cam' || (i % 8), "
        "? + i * ?, ? + i * ?, 0, CASE i % 4 WHEN 0 THEN 'person_known' WHEN 1 THEN 'vehicle' WHEN 2 THEN "
        "'person_unknown' ELSE 'lock_moved' END, CASE WHEN i % 4 = 0 THEN '[\"per_' || (i % 40) || '\"]' "
        "ELSE '[]' END, (i % 4 = 2), CASE i % 4 WHEN 1 THEN '[\"vehicle\"]' ELSE '[]' END FROM n",
        kEvents, kStart, 400 * kDay / kEvents, kStart, 400 * kDay / kEvents);
    db.Run(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1) "
        "INSERT INTO checkins (id, person_id, person_key, person_name, point_id, kind, at_ms, source) "
        "SELECT printf('chk_%016x', i), 'per_' || (i % 40), 'per_' || (i % 40), '', 'cpt_' || (i % 4), "
        "CASE i % 2 WHEN 0 THEN 'in' ELSE 'out' END, ? + i * ?, 'auto' FROM n",
        kCheckins, kStart, 400 * kDay / kCheckins);
    db.Run(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 20000 - 1) "
        "INSERT INTO incidents (id, subject_kind, did, state, opened_ms, acked_ms, severity) "
        "SELECT printf('inc_%016x', i), CASE i % 2 WHEN 0 THEN 'lock' ELSE 'zone' END, 'rtsp:cam' || (i % 8), "
        "'closed', ? + i * ?, CASE WHEN i % 3 = 0 THEN ? + i * ? + 60000 ELSE 0 END, i % 3 FROM n",
        kStart, 400 * kDay / 20000, kStart, 400 * kDay / 20000);
  });
  s->Close();
  std::ofstream(dir / "complete") << kEvents;
}

// One statement as the report ran it: its text and its bound values.
struct Caught {
  std::string sql;
  std::vector<std::variant<int64_t, std::string>> values;
};

// The values of the expanded text at the "?" of the plain one: the report
// binds integers and texts only.
Caught Split(const std::string& plain, const std::string& expanded) {
  Caught c{plain, {}};
  size_t e = 0;
  for (size_t p = 0; p < plain.size(); ++p, ++e) {
    if (plain[p] != '?') continue;
    if (expanded[e] == '\'') {
      std::string text;
      for (++e; e < expanded.size(); ++e) {
        if (expanded[e] == '\'' && (e + 1 >= expanded.size() || expanded[e + 1] != '\'')) break;
        if (expanded[e] == '\'') ++e;
        text += expanded[e];
      }
      c.values.emplace_back(text);
    } else {
      const size_t end = expanded.find_first_not_of("-0123456789", e);
      c.values.emplace_back(std::stoll(expanded.substr(e, end - e)));
      e = end - 1;
    }
  }
  return c;
}

int Catch(unsigned, void* ctx, void* p, void*) {
  auto* st = static_cast<sqlite3_stmt*>(p);
  char* expanded = sqlite3_expanded_sql(st);
  static_cast<std::vector<Caught>*>(ctx)->push_back(Split(sqlite3_sql(st), expanded ? expanded : ""));
  sqlite3_free(expanded);
  return 0;
}

struct Bed {
  fs::path dir = fs::path(TAVREL_BENCH_CACHE) / "records_stats";
  std::unique_ptr<store::Store> store;
  base::FakeClock clock{kTo + kDay};
  std::unique_ptr<StatsReport> report;
  std::unique_ptr<httpserver::Mux> mux;
  sqlite3* bare = nullptr;

  Bed() {
    if (!fs::exists(dir / "complete")) Build(dir);
    Open();
    // A running hub keeps its hourly counts current; a database made or
    // migrated just now has all of them still to count, once.
    store::StatsGroups(*store, {.from_ms = 1, .to_ms = kTo + kDay});
    sqlite3_open_v2((dir / "tavrel.db").c_str(), &bare, SQLITE_OPEN_READONLY, nullptr);
  }
  ~Bed() { sqlite3_close(bare); }

  // The store on a new connection (nothing cached, nothing prepared) and
  // the report on it.
  void Open() {
    report.reset();
    store.reset();
    store = store::Store::Open(dir);
    report = std::make_unique<StatsReport>(
        StatsReportOptions{.store = store.get(),
                           .clock = &clock,
                           .zone = base::Zone::Named("Europe/Berlin"),
                           .zone_name = "Europe/Berlin",
                           .camera_name = [](const std::string& did) { return "Camera " + did; },
                           .checkins = {.points =
                                            [] {
                                              std::vector<checkin::Point> points;
                                              for (int i = 0; i < 4; ++i) {
                                                points.push_back({.id = "cpt_" + std::to_string(i),
                                                                  .name = "Door",
                                                                  .did = "rtsp:cam" + std::to_string(i)});
                                              }
                                              return points;
                                            },
                                        .person_name = [](const std::string& id) { return "Name of " + id; }}});
    RouteBindings b;
    report->BindRoutes(b);
    mux = bench::OwnerMux(b);
  }

  // The reply's size; the statements it prepared when caught is given.
  size_t Serve(benchmark::State& state, const std::string& query, std::vector<Caught>* caught = nullptr) {
    httpserver::Request r;
    r.method = "GET";
    r.path = "/v1/stats";
    r.query = query;
    r.target = r.path + "?" + query;
    mux->Prepare(r);
    if (caught) store->Run([&](store::Db& db) { sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, Catch, caught); });
    httpserver::ResponseRecorder w;
    mux->Serve(w, r);
    if (caught) store->Run([&](store::Db& db) { sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr); });
    if (w.status() != 200) state.SkipWithError(w.body().c_str());
    return w.body().size();
  }
};

Bed& TheBed() {
  static Bed bed;
  return bed;
}

std::string QueryOf(int64_t cameras) {
  std::string q = "from_ms=" + std::to_string(kFrom) + "&to_ms=" + std::to_string(kTo);
  if (cameras) q += "&cameras=rtsp:cam1,rtsp:cam2";
  return q;
}

void BM_StatsReport(benchmark::State& state) {
  Bed& bed = TheBed();
  const std::string query = QueryOf(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = bed.Serve(state, query);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

// The first report on a new connection after a day of writes: every hour
// of the range's last day was written since the report before.
void BM_StatsReportCold(benchmark::State& state) {
  Bed& bed = TheBed();
  const std::string query = QueryOf(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    bed.store->Run([](store::Db& db) {
      db.Run("UPDATE events SET updated_ms = updated_ms + 1 WHERE start_ms >= ? AND start_ms <= ?", kTo - kDay, kTo);
    });
    bed.Open();
    state.ResumeTiming();
    benchmark::DoNotOptimize(bed.Serve(state, query));
  }
}

void BM_StatsReportBare(benchmark::State& state) {
  Bed& bed = TheBed();
  std::vector<Caught> caught;
  // A new connection, so that the report reads its rows rather than the
  // counts kept from the reports before.
  bed.Open();
  bed.Serve(state, QueryOf(state.range(0)), &caught);
  std::vector<sqlite3_stmt*> statements;
  for (const Caught& c : caught) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(bed.bare, c.sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      state.SkipWithError(sqlite3_errmsg(bed.bare));
      return;
    }
    statements.push_back(st);
  }
  int64_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    for (size_t i = 0; i < caught.size(); ++i) {
      sqlite3_stmt* st = statements[i];
      int k = 1;
      for (const auto& v : caught[i].values) {
        if (const auto* n = std::get_if<int64_t>(&v)) {
          sqlite3_bind_int64(st, k++, *n);
        } else {
          const auto& t = std::get<std::string>(v);
          sqlite3_bind_text(st, k++, t.c_str(), static_cast<int>(t.size()), SQLITE_STATIC);
        }
      }
      while (sqlite3_step(st) == SQLITE_ROW) {
        // Read every column, as the store's scans do.
        for (int col = 0; col < sqlite3_column_count(st); ++col) benchmark::DoNotOptimize(sqlite3_column_text(st, col));
        ++rows;
      }
      sqlite3_reset(st);
    }
  }
  for (sqlite3_stmt* st : statements) sqlite3_finalize(st);
  state.counters["statements"] = static_cast<double>(caught.size());
  state.counters["rows"] = static_cast<double>(rows);
}

BENCHMARK(BM_StatsReport)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatsReportCold)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatsReportBare)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrel::worker

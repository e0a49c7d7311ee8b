// The events list and summary over a real store, through the route table
// as a request reaches them: GET /v1/events pages of 50 (no filter; kinds
// and people filters; a deep cursor) among 100,000 and 1,000,000 displayed
// events, and the summary of 2000 buckets over 100,000, each beside bare
// SQLite running the same SQL on the same file in the same run. The page
// is also timed with the bare page in turn within each iteration.
//
// The million-row database takes a while to build, so each size is built
// once into TAVREL_BENCH_CACHE (under the build directory) and reused by
// later runs; delete that folder to build it again.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "beside.h"
#include "httpserver/mux.h"
#include "httpserver/recorder.h"
#include "live/state_hub.h"
#include "store/event_rows.h"
#include "store/store.h"
#include "worker/events/event_query.h"
#include "worker/events/events.h"
#include "worker/hub/hub_neighbours.h"
#include "worker/review/reviewer.h"

namespace tavrel::worker {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kT0 = 1'700'000'000'000;
constexpr int kCameras = 16;
constexpr int kPeople = 40;
constexpr int64_t kStepMs = 7'000;  // between event starts

const char* const kKinds[] = {"person_any", "person_known", "vehicle", "animal", "person_unknown"};

std::string Hex16(int64_t n) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(n));
  return buf;
}
std::string Person(int n) { return "per_" + Hex16(n % kPeople + 1); }

void Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string why = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(why);
  }
}

// n displayed events, one every kStepMs, on kCameras cameras; every fifth a
// known person's, every twentieth merged into its predecessor (kept out of
// the list but in the table).
void Build(const fs::path& dir, int n) {
  fs::remove_all(dir);
  store::Store::Open(dir)->Close();  // the schema
  sqlite3* db = nullptr;
  sqlite3_open((dir / "tavrel.db").c_str(), &db);
  Exec(db, "BEGIN");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO events (id, kind, did, start_ms, end_ms, open, snapshot, updated_ms, person_id, "
                     "review_kind, review_end_ms, review_kinds, review_people, merged_into) "
                     "VALUES (?,?,?,?,?,0,?,?,?,?,?,?,?,?)",
                     -1, &st, nullptr);
  for (int i = 0; i < n; ++i) {
    const std::string id = "evt_" + Hex16(i + 1);
    const std::string kind = kKinds[i % 5];
    const std::string did = "rtsp:cam" + std::to_string(i % kCameras);
    const int64_t start = kT0 + i * kStepMs;
    const bool known = kind == "person_known";
    const bool merged = i % 20 == 19;
    const std::string snap = "events/2023/11/14/" + id + ".jpg";
    const std::string kinds = known ? R"(["person_known","person_any"])" : "[\"" + kind + "\"]";
    const std::string people = known ? "[\"" + Person(i) + "\"]" : "[]";
    const std::string person = known ? Person(i) : "";
    const std::string into = "evt_" + Hex16(i);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, kind.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, did.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 4, start);
    sqlite3_bind_int64(st, 5, start + 5000);
    sqlite3_bind_text(st, 6, snap.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 7, start + 5000);
    if (known)
      sqlite3_bind_text(st, 8, person.c_str(), -1, SQLITE_TRANSIENT);
    else
      sqlite3_bind_null(st, 8);
    sqlite3_bind_text(st, 9, kind.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 10, start + 5000);
    sqlite3_bind_text(st, 11, kinds.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 12, people.c_str(), -1, SQLITE_TRANSIENT);
    if (merged)
      sqlite3_bind_text(st, 13, into.c_str(), -1, SQLITE_TRANSIENT);
    else
      sqlite3_bind_null(st, 13);
    if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  Exec(db, "COMMIT");
  Exec(db, "ANALYZE");
  sqlite3_close(db);
  std::ofstream(dir / "complete") << n;
}

// The same SQL as the store's list and summary, for the bare peer.
std::string ListSql(const std::string& where) {
  return "SELECT " + std::string(store::kEventColumns) +
         ", COALESCE(merged_into, ''), COALESCE(review_kind, ''), review_end_ms, review_open, review_kinds, "
         "review_people, review_groups, review_confidence, merged_count, COALESCE(prev_id, ''), "
         "COALESCE(feedback, ''), review_unknown FROM events WHERE +merged_into IS NULL AND review_kind IS NOT NULL" +
         where + " ORDER BY start_ms DESC, id DESC LIMIT ?";
}
const char* const kSummarySql =
    "SELECT ((start_ms - ?) / ?) * ? + ? AS bucket, review_kind, count(*) FROM events INDEXED BY events_summary "
    "WHERE merged_into IS NULL AND review_kind IS NOT NULL AND start_ms >= ? AND start_ms <= ? GROUP BY bucket, "
    "review_kind ORDER BY bucket, review_kind";

struct Bed {
  fs::path dir;
  std::unique_ptr<store::Store> store;
  base::FakeClock clock{kT0};
  live::Hub hub;
  HubEvents hub_events{hub};
  std::unique_ptr<Reviewer> reviewer;
  std::unique_ptr<Events> events;
  std::unique_ptr<httpserver::Mux> mux;
  sqlite3* bare = nullptr;
  int n = 0;

  explicit Bed(int rows) : n(rows) {
    dir = fs::path(TAVREL_BENCH_CACHE) / ("events_" + std::to_string(rows));
    if (!fs::exists(dir / "complete")) Build(dir, rows);
    store = store::Store::Open(dir);
    ReviewerOptions ro;
    ro.store = store.get();
    ro.clock = &clock;
    ro.data_dir = dir;
    ro.hub = &hub_events;
    reviewer = std::make_unique<Reviewer>(std::move(ro));
    events = std::make_unique<Events>(EventsOptions{
        .store = store.get(),
        .data_dir = dir,
        .review_json = [this](const GrantView* v, const store::Review& r) { return reviewer->ReviewJSON(v, r); },
        .review_text = [this](std::string& out, const store::Review& r) { reviewer->AppendReviewText(out, r); }});
    RouteBindings b;
    events->BindRoutes(b);
    mux = std::make_unique<httpserver::Mux>(
        httpserver::MuxOptions{.listener = "api",
                               .viewer_check =
                                   [](httpserver::ResponseWriter&, httpserver::Request& r) {
                                     r.SetValue(Caller{Role::kOwner});
                                     return true;
                                   }},
        ApiRoutes(b));
    sqlite3_open_v2((dir / "tavrel.db").c_str(), &bare, SQLITE_OPEN_READONLY, nullptr);
  }
  ~Bed() { sqlite3_close(bare); }

  // A deep cursor: the middle of the table.
  std::string DeepCursor() const {
    const int i = n / 2;
    return Cursor(kT0 + i * kStepMs, "evt_" + Hex16(i + 1));
  }
};

// One request through the route table as the owner; the reply's size.
size_t Serve(benchmark::State& state, Bed& bed, const std::string& path, const std::string& query) {
  httpserver::Request r;
  r.method = "GET";
  r.path = path;
  r.query = query;
  r.target = path + "?" + query;
  bed.mux->Prepare(r);
  httpserver::ResponseRecorder w;
  bed.mux->Serve(w, r);
  if (w.status() != 200) state.SkipWithError(w.body().c_str());
  return w.body().size();
}

Bed& BedOf(int rows) {
  static std::map<int, std::unique_ptr<Bed>> beds;
  auto& bed = beds[rows];
  if (!bed) bed = std::make_unique<Bed>(rows);
  return *bed;
}

// The queries measured: name -> (target's query, bare WHERE and its values).
struct Case {
  std::string query;
  std::string where;
  std::vector<std::string> texts;  // bound in order before the limit
  std::vector<int64_t> ints;       // bound after the texts
};

Case CaseOf(int which, const Bed& bed) {
  const std::string person = Person(6);  // a known person of every fifth row's cycle
  switch (which) {
    case 0: return {"", "", {}, {}};
    case 1:
      return {"kinds=person_known,vehicle&people=" + person,
              " AND (instr(review_people, ?) > 0) AND EXISTS (SELECT 1 FROM json_each(CASE WHEN "
              "json_valid(review_people) THEN review_people ELSE '[]' END) WHERE value IN (?)) AND "
              "(instr(review_kinds, ?) > 0 OR instr(review_kinds, ?) > 0) AND EXISTS (SELECT 1 FROM "
              "json_each(CASE WHEN json_valid(review_kinds) THEN review_kinds ELSE '[]' END) WHERE value IN (?, ?))",
              {"\"" + person + "\"", person, "\"person_known\"", "\"vehicle\"", "person_known", "vehicle"},
              {}};
    default: {
      const auto at = ParseCursor(bed.DeepCursor());
      return {"cursor=" + bed.DeepCursor(), " AND (start_ms, id) < (?, ?)", {}, {at->first}};
    }
  }
}

void BM_EventsPage(benchmark::State& state) {
  Bed& bed = BedOf(static_cast<int>(state.range(0)));
  const Case c = CaseOf(static_cast<int>(state.range(1)), bed);
  size_t items = 0;
  for (auto _ : state) {
    items = Serve(state, bed, "/v1/events", c.query);
    benchmark::DoNotOptimize(items);
  }
  state.counters["reply_bytes"] = static_cast<double>(items);
}

// Bare SQLite's page of 51 rows with every column read, on a statement
// prepared once.
class BarePage {
 public:
  BarePage(Bed& bed, Case c) : c_(std::move(c)), deep_id_("evt_" + Hex16(bed.n / 2 + 1)) {
    sqlite3_prepare_v2(bed.bare, ListSql(c_.where).c_str(), -1, &st_, nullptr);
  }
  ~BarePage() { sqlite3_finalize(st_); }
  BarePage(const BarePage&) = delete;
  BarePage& operator=(const BarePage&) = delete;

  int Read() {
    int k = 1;
    for (const auto& t : c_.texts) sqlite3_bind_text(st_, k++, t.c_str(), -1, SQLITE_STATIC);
    for (int64_t v : c_.ints) {
      sqlite3_bind_int64(st_, k++, v);
      sqlite3_bind_text(st_, k++, deep_id_.c_str(), -1, SQLITE_STATIC);
    }
    sqlite3_bind_int64(st_, k, 51);
    int rows = 0;
    while (sqlite3_step(st_) == SQLITE_ROW) {
      for (int col = 0; col < sqlite3_column_count(st_); ++col) benchmark::DoNotOptimize(sqlite3_column_text(st_, col));
      ++rows;
    }
    sqlite3_reset(st_);
    return rows;
  }

 private:
  const Case c_;
  const std::string deep_id_;
  sqlite3_stmt* st_ = nullptr;
};

void BM_EventsPageBare(benchmark::State& state) {
  Bed& bed = BedOf(static_cast<int>(state.range(0)));
  BarePage bare(bed, CaseOf(static_cast<int>(state.range(1)), bed));
  int rows = 0;
  for (auto _ : state) rows = bare.Read();
  if (rows != 51) state.SkipWithError("bare page is not 51 rows");
}

// The page and the bare page in turn within each iteration (see beside.h):
// the time is the page's, ratio the page's over the bare page's.
void BM_EventsPageBesideBare(benchmark::State& state) {
  Bed& bed = BedOf(static_cast<int>(state.range(0)));
  const Case c = CaseOf(static_cast<int>(state.range(1)), bed);
  BarePage bare(bed, c);
  int rows = 0;
  bench::TimeBeside(
      state, [&] { benchmark::DoNotOptimize(Serve(state, bed, "/v1/events", c.query)); },
      [&] { rows = bare.Read(); });
  if (rows != 51) state.SkipWithError("bare page is not 51 rows");
}

// 2000 buckets of 60 s over the first 100,000 events' span.
constexpr int64_t kBucketS = 60;
int64_t SummaryTo() { return kT0 + 2000 * kBucketS * 1000 - 1; }

void BM_EventsSummary(benchmark::State& state) {
  Bed& bed = BedOf(100'000);
  const std::string q = "bucket=60&from_ms=" + std::to_string(kT0) + "&to_ms=" + std::to_string(SummaryTo());
  size_t buckets = 0;
  for (auto _ : state) buckets = Serve(state, bed, "/v1/events/summary", q);
  state.counters["reply_bytes"] = static_cast<double>(buckets);
}

void BM_EventsSummaryBare(benchmark::State& state) {
  Bed& bed = BedOf(100'000);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(bed.bare, kSummarySql, -1, &st, nullptr);
  int rows = 0;
  for (auto _ : state) {
    const int64_t width = kBucketS * 1000;
    sqlite3_bind_int64(st, 1, kT0);
    sqlite3_bind_int64(st, 2, width);
    sqlite3_bind_int64(st, 3, width);
    sqlite3_bind_int64(st, 4, kT0);
    sqlite3_bind_int64(st, 5, kT0);
    sqlite3_bind_int64(st, 6, SummaryTo());
    rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
      benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
      benchmark::DoNotOptimize(sqlite3_column_int64(st, 2));
      ++rows;
    }
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  state.counters["rows"] = rows;
}

// Second argument: 0 no filter, 1 kinds and people, 2 a deep cursor.
#define PAGE_ARGS ArgsProduct({{100'000, 1'000'000}, {0, 1, 2}})->Unit(benchmark::kMillisecond)
BENCHMARK(BM_EventsPage)->PAGE_ARGS;
BENCHMARK(BM_EventsPageBare)->PAGE_ARGS;
BENCHMARK(BM_EventsPageBesideBare)->PAGE_ARGS->UseManualTime();
BENCHMARK(BM_EventsSummary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventsSummaryBare)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrel::worker

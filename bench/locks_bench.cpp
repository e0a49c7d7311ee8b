// The lock states of one camera as they are published after each people
// report of the analysis (16 locks, a person moving near one of them), beside
// the bare SQLite reads a lock view makes: the camera's lock rows, and those
// rows with each lock's open incident and a look at its own picture file.
// Same database file, WAL on disk.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <memory>

#include "base/json.h"
#include "live/state_hub.h"
#include "locks/definition.h"
#include "store/locks.h"
#include "store/store.h"
#include "testkit/tempdir.h"
#include "worker/locks/lock_service.h"

namespace {

using namespace tavrel;

constexpr int kLocks = 16;
constexpr char kDid[] = "101";

struct Setup {
  testkit::TempDir dir;
  std::unique_ptr<store::Store> store;
  base::FakeClock clock;
  live::Hub hub;
  std::unique_ptr<worker::LockService> locks;
  std::vector<std::string> ids;

  Setup() {
    store = store::Store::Open(dir / "data");
    clock.Set(1'780'000'000'000);
    std::vector<store::StoredLock> rows;
    for (int i = 0; i < kLocks; ++i) {
      locks::LockDef def = locks::Defaults();
      def.name = "lock " + std::to_string(i);
      def.kind = "object";
      def.shape = json::Parse(R"({"box":{"x":0.1,"y":0.1,"w":0.2,"h":0.2}})");
      char id[32];
      std::snprintf(id, sizeof id, "lock_%016x", i + 1);
      ids.emplace_back(id);
      rows.push_back({id, kDid, locks::MarshalPlain(def), true, "in_place", clock.NowMs(), clock.NowMs() + i});
    }
    store::PutLocks(*store, rows);
    worker::LockServiceOptions o;
    o.store = store.get();
    o.clock = &clock;
    o.data_dir = dir / "data";
    o.time_zone = "Europe/Berlin";
    o.hub = [this] { return &hub; };
    locks = std::make_unique<worker::LockService>(std::move(o));
  }
};

void BM_PublishLocksPerReport(benchmark::State& state) {
  Setup s;
  double d = 1.0;
  for (auto _ : state) {
    d = d > 3 ? 1.0 : d + 0.1;  // each report moves the person, so the states change
    s.locks->SetPeople(kDid, {lock::PersonNear{.lock_id = s.ids[0], .track_id = 7, .state = "near", .distance = d}});
    s.locks->PublishLocks(kDid);
  }
}
BENCHMARK(BM_PublishLocksPerReport)->Unit(benchmark::kMicrosecond);

// The same rows through the store, as the states read them.
void BM_StoreLockRows(benchmark::State& state) {
  Setup s;
  for (auto _ : state) benchmark::DoNotOptimize(store::Locks(*s.store, kDid));
}
BENCHMARK(BM_StoreLockRows)->Unit(benchmark::kMicrosecond);

struct Bare {
  sqlite3* db = nullptr;
  sqlite3_stmt* rows = nullptr;
  sqlite3_stmt* incident = nullptr;
  explicit Bare(const Setup& s) {
    sqlite3_open_v2((s.dir / "data" / "tavrel.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_prepare_v2(db,
                       "SELECT id, did, definition, armed, state, state_since, created_ms FROM locks "
                       "WHERE deleted_ms IS NULL AND did = ? ORDER BY created_ms, id",
                       -1, &rows, nullptr);
    sqlite3_prepare_v2(db,
                       "SELECT id, lock_id, did, kind, severity, state, opened_ms FROM incidents "
                       "WHERE subject_kind = 'lock' AND state = 'open' AND lock_id = ? "
                       "ORDER BY opened_ms DESC, id DESC LIMIT 1",
                       -1, &incident, nullptr);
  }
  ~Bare() {
    sqlite3_finalize(rows);
    sqlite3_finalize(incident);
    sqlite3_close(db);
  }
  std::vector<std::string> Rows() {
    std::vector<std::string> ids;
    sqlite3_bind_text(rows, 1, kDid, -1, SQLITE_STATIC);
    while (sqlite3_step(rows) == SQLITE_ROW) {
      ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(rows, 0)));
      benchmark::DoNotOptimize(sqlite3_column_text(rows, 2));
    }
    sqlite3_reset(rows);
    return ids;
  }
};

void BM_BareLockRows(benchmark::State& state) {
  Setup s;
  Bare bare(s);
  for (auto _ : state) benchmark::DoNotOptimize(bare.Rows());
}
BENCHMARK(BM_BareLockRows)->Unit(benchmark::kMicrosecond);

void BM_BareLockViewReads(benchmark::State& state) {
  Setup s;
  Bare bare(s);
  const std::string folder = (s.dir / "data" / "references" / kDid / "locks").string();
  for (auto _ : state) {
    for (const auto& id : bare.Rows()) {
      sqlite3_bind_text(bare.incident, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(bare.incident) == SQLITE_ROW) {
      }
      sqlite3_reset(bare.incident);
      struct stat st {};
      benchmark::DoNotOptimize(::stat((folder + "/" + id + ".jpg").c_str(), &st));
    }
  }
}
BENCHMARK(BM_BareLockViewReads)->Unit(benchmark::kMicrosecond);

}  // namespace

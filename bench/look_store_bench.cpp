// The look store, each figure beside a bare SQLite baseline of the same run:
// Put of 10,000 simulated tracks (thinning, quantising, JSON, sealing, the
// upsert) beside bare inserts of blobs of the same sizes, each its own
// commit as Put's; Since of the 10,000 (opening and decoding every record)
// beside a bare select of the same rows, beside that select of the store's
// own rows with each record opened (the floor of any reader of sealed
// records), beside a copy of Since's output (the floor its form sets) and
// beside the JSON parse alone of the same records' texts; and the look service's ten-minute
// upkeep over 30 days of tracks: Prune of the oldest day and of one person
// gone, and StripOld of the unnamed tracks older than 7 days.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/ids.h"
#include "base/json.h"
#include "vision/xcam/household_testing.h"
#include "vision/xcam/look_keys.h"
#include "vision/xcam/look_record.h"
#include "vision/xcam/look_store.h"

namespace {

namespace fs = std::filesystem;
using namespace tavrel::xcam;

const tavrel::base::Bytes kKey(32, 7);
constexpr size_t kTracks = 10'000;
constexpr int64_t kDayNs = 86'400'000'000'000;

fs::path BenchDir(const char* name) {
  fs::path dir = fs::temp_directory_path() / ("tavrel-bench-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(dir);
  return dir;
}

// 30 days of a household of 8 with 3 looks a track; the first 10,000 tracks.
const std::vector<Track>& Tracks() {
  static const std::vector<Track> tracks = [] {
    HouseholdOptions o;
    o.people = 8;
    o.visits = 21;
    std::vector<Track> t = SimulateHousehold(o).tracks;
    t.resize(kTracks);
    return t;
  }();
  return tracks;
}

// The sizes of the sealed records Put writes.
const std::vector<size_t>& RecordSizes() {
  static const std::vector<size_t> sizes = [] {
    std::vector<size_t> out;
    for (const Track& t : Tracks()) out.push_back(PackTrack(t).size() + 28);
    return out;
  }();
  return sizes;
}

std::unique_ptr<TrackStore> Filled(const fs::path& dir) {
  fs::remove_all(dir);
  auto s = TrackStore::Open(dir, kKey);
  for (const Track& t : Tracks()) s->Put(t);
  return s;
}

void BM_Put(benchmark::State& state) {
  const fs::path dir = BenchDir("put");
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    auto s = TrackStore::Open(dir, kKey);
    state.ResumeTiming();
    for (const Track& t : Tracks()) s->Put(t);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kTracks));
  fs::remove_all(dir);
}
BENCHMARK(BM_Put)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same connection settings and table as the store, bare blobs of the
// records' sizes.
struct Bare {
  sqlite3* db = nullptr;
  explicit Bare(const fs::path& dir) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    sqlite3_open((dir / "look.db").c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA secure_delete = ON;"
                 "CREATE TABLE tracks (id TEXT PRIMARY KEY, camera TEXT NOT NULL, start_ms INTEGER NOT NULL,"
                 " end_ms INTEGER NOT NULL, person TEXT NOT NULL DEFAULT '', stranger INTEGER NOT NULL DEFAULT 0,"
                 " tagged INTEGER NOT NULL DEFAULT 0, enrolled INTEGER NOT NULL DEFAULT 0,"
                 " \"by\" TEXT NOT NULL DEFAULT '', samples INTEGER NOT NULL DEFAULT 0, data BLOB NOT NULL);"
                 "CREATE INDEX tracks_start ON tracks (start_ms); CREATE INDEX tracks_person ON tracks (person);",
                 nullptr, nullptr, nullptr);
  }
  ~Bare() { sqlite3_close(db); }
  void Insert() {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO tracks (id, camera, start_ms, end_ms, person, samples, data)"
                       " VALUES (?, ?, ?, ?, ?, ?, ?)",
                       -1, &st, nullptr);
    std::vector<uint8_t> blob(RecordSizes().front());
    for (size_t i = 0; i < kTracks; ++i) {
      const Track& t = Tracks()[i];
      blob.resize(RecordSizes()[i]);
      tavrel::base::RandomBytes(blob.data(), blob.size());
      sqlite3_bind_text(st, 1, t.id.data(), int(t.id.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 2, t.camera.data(), int(t.camera.size()), SQLITE_STATIC);
      sqlite3_bind_int64(st, 3, t.start_ns / 1'000'000);
      sqlite3_bind_int64(st, 4, t.end_ns / 1'000'000);
      sqlite3_bind_text(st, 5, t.person.data(), int(t.person.size()), SQLITE_STATIC);
      sqlite3_bind_int64(st, 6, int64_t(t.samples.size()));
      sqlite3_bind_blob(st, 7, blob.data(), int(blob.size()), SQLITE_STATIC);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
  }
};

void BM_BareInsert(benchmark::State& state) {
  const fs::path dir = BenchDir("bare-insert");
  for (auto _ : state) {
    state.PauseTiming();
    auto bare = std::make_unique<Bare>(dir);
    state.ResumeTiming();
    bare->Insert();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kTracks));
  fs::remove_all(dir);
}
BENCHMARK(BM_BareInsert)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Since(benchmark::State& state) {
  const fs::path dir = BenchDir("since");
  auto s = Filled(dir);
  for (auto _ : state) {
    std::vector<Track> all = s->Since(0);
    if (all.size() != kTracks) state.SkipWithError("lost tracks");
    benchmark::DoNotOptimize(all);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kTracks));
  s.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_Since)->Unit(benchmark::kMillisecond);

void BM_BareSelect(benchmark::State& state) {
  const fs::path dir = BenchDir("bare-select");
  Bare bare(dir);
  bare.Insert();
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(bare.db, "SELECT id, data FROM tracks WHERE start_ms >= ? ORDER BY start_ms", -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, 0);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> rows;
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto* id = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(st, 1));
      rows.emplace_back(id, std::vector<uint8_t>(data, data + sqlite3_column_bytes(st, 1)));
    }
    sqlite3_finalize(st);
    if (rows.size() != kTracks) state.SkipWithError("lost rows");
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kTracks));
  fs::remove_all(dir);
}
BENCHMARK(BM_BareSelect)->Unit(benchmark::kMillisecond);

// The floor of any Since over sealed records: the store's own rows selected
// and each opened with the tracks key, nothing decoded.
void BM_SelectAndOpen(benchmark::State& state) {
  const fs::path dir = BenchDir("select-open");
  Filled(dir).reset();
  const LookKey key(kKey, look_labels::kTracks);
  sqlite3* db = nullptr;
  sqlite3_open((dir / "look.db").c_str(), &db);
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, data FROM tracks WHERE start_ms >= ? ORDER BY start_ms", -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, 0);
    size_t opened = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      const std::string_view id(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                                size_t(sqlite3_column_bytes(st, 0)));
      const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(st, 1));
      benchmark::DoNotOptimize(key.Open({data, size_t(sqlite3_column_bytes(st, 1))}, id));
      ++opened;
    }
    sqlite3_finalize(st);
    if (opened != kTracks) state.SkipWithError("lost rows");
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kTracks));
  sqlite3_close(db);
  fs::remove_all(dir);
}
BENCHMARK(BM_SelectAndOpen)->Unit(benchmark::kMillisecond);

// The floor the output sets: a copy of the 10,000 tracks Since returns
// (every string and float vector allocated and filled), nothing read.
void BM_CopyOfTheOutput(benchmark::State& state) {
  const fs::path dir = BenchDir("copy-output");
  const std::vector<Track> tracks = Filled(dir)->Since(0);
  for (auto _ : state) {
    std::vector<Track> copy = tracks;
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kTracks));
  fs::remove_all(dir);
}
BENCHMARK(BM_CopyOfTheOutput)->Unit(benchmark::kMillisecond);

// The part of Since that the record format fixes: the JSON parse alone of
// the same records' texts, no decryption, no field checks.
void BM_BareParse(benchmark::State& state) {
  std::vector<std::string> texts;
  for (const Track& t : Tracks()) texts.push_back(PackTrack(t));
  for (auto _ : state) {
    for (const std::string& text : texts) benchmark::DoNotOptimize(tavrel::json::Parse(text));
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kTracks));
}
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond);

// The upkeep runs every 10 minutes over the last 30 days.
void BM_Prune(benchmark::State& state) {
  const fs::path dir = BenchDir("prune");
  const int64_t first_ns = Tracks().front().start_ns;
  std::set<std::string> people;
  for (int p = 0; p < 7; ++p) people.insert("p" + std::to_string(p));  // p7 has left the gallery
  int64_t removed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = Filled(dir);
    state.ResumeTiming();
    removed = s->Prune(first_ns + kDayNs, people);
  }
  state.counters["removed"] = double(removed);
  fs::remove_all(dir);
}
BENCHMARK(BM_Prune)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StripOld(benchmark::State& state) {
  const fs::path dir = BenchDir("strip");
  const int64_t cut_ns = Tracks().back().start_ns - 7 * kDayNs;
  int64_t stripped = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = Filled(dir);
    state.ResumeTiming();
    stripped = s->StripOld(cut_ns);
  }
  state.counters["stripped"] = double(stripped);
  fs::remove_all(dir);
}
BENCHMARK(BM_StripOld)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

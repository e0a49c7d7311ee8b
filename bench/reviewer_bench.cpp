// The event reviewer over a real store. A displayed event of 1, 10 and 50
// tagged members recomputed (Observe of the displayed row: the row read
// twice, its members, their tags and one review write, then its JSON to a
// state hub with no channels; and Relabelled, which reads the row once),
// each beside bare SQLite running the same statements on the same file in
// the same run. Then Observe of a new row among 100,000 events, with its
// p99 over the run.
//
// The database lies under TAVREL_BENCH_DIR when set (for example a tmpfs,
// to see the work beside the disk's flushes), else the temporary directory.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "live/state_hub.h"
#include "store/event_rows.h"
#include "store/events.h"
#include "store/review.h"
#include "store/store.h"
#include "store/track_labels.h"
#include "worker/hub/hub_neighbours.h"
#include "worker/review/reviewer.h"

namespace tavrel::worker {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kT0 = 1'700'000'000'000;
constexpr int kEvents = 100'000;
constexpr int kCameras = 16;

fs::path BenchDir(const std::string& name) {
  const char* root = std::getenv("TAVREL_BENCH_DIR");
  fs::path dir = (root != nullptr && *root != '\0' ? fs::path(root) : fs::temp_directory_path()) /
                 ("tavrel-bench-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(dir);
  return dir;
}

struct Bed {
  fs::path dir;
  std::unique_ptr<store::Store> store;
  base::FakeClock clock{kT0 + 86'400'000};
  live::Hub hub;
  HubEvents events{hub};
  std::unique_ptr<Reviewer> reviewer;

  explicit Bed(const std::string& name) : dir(BenchDir(name)), store(store::Store::Open(dir)) {
    ReviewerOptions o;
    o.store = store.get();
    o.clock = &clock;
    o.data_dir = dir;
    o.hub = &events;
    o.groups_of = [](const std::string& person) { return std::vector<std::string>{"grp_" + person}; };
    reviewer = std::make_unique<Reviewer>(std::move(o));
  }
  ~Bed() {
    reviewer.reset();
    store.reset();
    fs::remove_all(dir);
  }
};

// A displayed event "evt_d<n>" of n person rows, each tagged as a person.
std::string TaggedEvent(Bed& bed, int n) {
  const std::string id = "evt_d" + std::to_string(n);
  for (int i = 0; i < n; ++i) {
    store::Event e;
    e.id = i == 0 ? id : id + "_" + std::to_string(i);
    e.kind = "person_any";
    e.did = "cam" + std::to_string(n);
    e.start_ms = kT0 + i * 1'000;
    e.end_ms = e.start_ms + 5'000;
    e.updated_ms = e.end_ms;
    e.confidence = 0.8f;
    store::PutEvent(*bed.store, e);
    if (i > 0) store::SetMerged(*bed.store, e.id, id);
    store::PutTrackLabel(*bed.store, {.track_id = e.id,
                                      .event_id = id,
                                      .did = e.did,
                                      .verdict = "person",
                                      .person_id = "per_" + std::to_string(i % 3),
                                      .by_device = "owner",
                                      .at_ms = kT0});
  }
  bed.reviewer->Observe(id);
  return id;
}

Bed& Recompute() {
  static Bed* bed = [] {
    auto* b = new Bed("recompute");
    for (int n : {1, 10, 50}) TaggedEvent(*b, n);
    return b;
  }();
  return *bed;
}

void BM_ObserveDisplayed(benchmark::State& state) {
  Bed& bed = Recompute();
  const std::string id = "evt_d" + std::to_string(state.range(0));
  for (auto _ : state) bed.reviewer->Observe(id);
}
BENCHMARK(BM_ObserveDisplayed)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond);

void BM_Relabelled(benchmark::State& state) {
  Bed& bed = Recompute();
  const std::string id = "evt_d" + std::to_string(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(bed.reviewer->Relabelled(id).kind);
}
BENCHMARK(BM_Relabelled)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond);

// Steps every row of a prepared statement, reading each column as its type.
int64_t StepAll(sqlite3_stmt* q) {
  int64_t sum = 0;
  while (sqlite3_step(q) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(q); ++c) {
      sum += sqlite3_column_type(q, c) == SQLITE_TEXT ? sqlite3_column_bytes(q, c) : sqlite3_column_int64(q, c);
    }
  }
  sqlite3_reset(q);
  return sum;
}

// The reviewer's statements on bare SQLite: the row with its review
// columns (twice for Observe), the members, their tags, the review write.
void Bare(benchmark::State& state, int reads) {
  Bed& bed = Recompute();
  const int n = static_cast<int>(state.range(0));
  const std::string id = "evt_d" + std::to_string(n);
  sqlite3* db = nullptr;
  if (sqlite3_open(bed.store->Path("tavrel.db").c_str(), &db) != SQLITE_OK) {
    state.SkipWithError("no database");
    return;
  }
  sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;", nullptr, nullptr,
               nullptr);
  const std::string cols(store::kEventColumns);
  const std::string review =
      "SELECT " + cols +
      ", COALESCE(merged_into, ''), COALESCE(review_kind, ''), review_end_ms, review_open, review_kinds, "
      "review_people, review_groups, review_confidence, merged_count, COALESCE(prev_id, ''), "
      "COALESCE(feedback, ''), review_unknown FROM events WHERE id = ?";
  const std::string members = "SELECT " + cols + " FROM events WHERE id = ?1 OR merged_into = ?1 ORDER BY start_ms, id";
  std::string labels =
      "SELECT track_id, event_id, did, track, start_ms, end_ms, verdict, COALESCE(person_id, ''), "
      "COALESCE(was_person_id, ''), was_kind, COALESCE(was_by, ''), correction, sample_ids, by_device, at_ms, "
      "frame_ids, samples_pending FROM track_labels WHERE track_id IN (";
  for (int i = 0; i < n; ++i) labels += i == 0 ? "?" : ", ?";
  labels += ")";
  const char* update =
      "UPDATE events SET review_kind = ?, review_end_ms = ?, review_open = ?, review_kinds = ?, "
      "review_people = ?, review_groups = ?, review_confidence = ?, merged_count = ?, prev_id = ?, "
      "review_unknown = ? WHERE id = ?";
  sqlite3_stmt *q_review = nullptr, *q_members = nullptr, *q_labels = nullptr, *q_update = nullptr;
  sqlite3_prepare_v2(db, review.c_str(), -1, &q_review, nullptr);
  sqlite3_prepare_v2(db, members.c_str(), -1, &q_members, nullptr);
  sqlite3_prepare_v2(db, labels.c_str(), -1, &q_labels, nullptr);
  sqlite3_prepare_v2(db, update, -1, &q_update, nullptr);
  std::vector<std::string> ids = {id};
  for (int i = 1; i < n; ++i) ids.push_back(id + "_" + std::to_string(i));
  const store::Review stored = store::ReviewOf(*bed.store, id);
  const std::string kinds = json::Json(stored.kinds).dump(), people = json::Json(stored.people).dump(),
                    groups = json::Json(stored.groups).dump();
  for (auto _ : state) {
    int64_t sum = 0;
    for (int r = 0; r < reads; ++r) {
      sqlite3_bind_text(q_review, 1, id.c_str(), -1, SQLITE_STATIC);
      sum += StepAll(q_review);
    }
    sqlite3_bind_text(q_members, 1, id.c_str(), -1, SQLITE_STATIC);
    sum += StepAll(q_members);
    for (int i = 0; i < n; ++i) sqlite3_bind_text(q_labels, i + 1, ids[i].c_str(), -1, SQLITE_STATIC);
    sum += StepAll(q_labels);
    sqlite3_bind_text(q_update, 1, stored.kind.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(q_update, 2, stored.end_ms);
    sqlite3_bind_int64(q_update, 3, 0);
    sqlite3_bind_text(q_update, 4, kinds.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(q_update, 5, people.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(q_update, 6, groups.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_double(q_update, 7, stored.confidence);
    sqlite3_bind_int64(q_update, 8, stored.merged_count);
    sqlite3_bind_null(q_update, 9);
    sqlite3_bind_int64(q_update, 10, stored.unknown);
    sqlite3_bind_text(q_update, 11, id.c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(q_update) != SQLITE_DONE) state.SkipWithError("update failed");
    sqlite3_reset(q_update);
    benchmark::DoNotOptimize(sum);
  }
  for (sqlite3_stmt* q : {q_review, q_members, q_labels, q_update}) sqlite3_finalize(q);
  sqlite3_close(db);
}

void BM_BareObserveDisplayed(benchmark::State& state) { Bare(state, 2); }
BENCHMARK(BM_BareObserveDisplayed)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond);

void BM_BareRelabelled(benchmark::State& state) { Bare(state, 1); }
BENCHMARK(BM_BareRelabelled)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond);

// 100,000 displayed events over 16 cameras, one every 20 s per camera.
Bed& Crowded() {
  static Bed* bed = [] {
    auto* b = new Bed("crowded");
    b->store->Tx([](store::Db& db) {
      for (int64_t i = 0; i < kEvents; ++i) {
        db.Run(
            "INSERT INTO events (id, kind, did, start_ms, end_ms, open, track_id, label, group_ids, confidence, "
            "masked, pinned, updated_ms, review_kind, review_end_ms, review_kinds) VALUES (printf('evt_%016x', ?1), "
            "'person_any', 'cam' || (?1 % 16), ?2 + (?1 / 16) * 20000, ?2 + (?1 / 16) * 20000 + 5000, 0, 0, '', '[]', "
            "0.5, 0, 0, ?2, 'person_any', ?2 + (?1 / 16) * 20000 + 5000, '[\"person_any\"]')",
            i, kT0);
      }
    });
    return b;
  }();
  return *bed;
}

// A new row on each camera in turn, half of them joining the camera's
// latest event (2 s after its end) and half starting one of their own
// (20 s after it). The engine's row write is outside the timing.
void BM_ObserveNewRowAmong100k(benchmark::State& state) {
  Bed& bed = Crowded();
  std::vector<int64_t> last_start(kCameras, kT0 + (kEvents / kCameras - 1) * 20'000);
  std::vector<int64_t> last_end(kCameras, kT0 + (kEvents / kCameras - 1) * 20'000 + 5'000);
  static int64_t next = 0;
  std::vector<double> us;
  for (auto _ : state) {
    state.PauseTiming();
    const int cam = static_cast<int>(next % kCameras);
    store::Event e;
    e.id = "evt_new" + std::to_string(next);
    e.kind = next % 3 == 0 ? "vehicle" : "person_any";
    e.did = "cam" + std::to_string(cam);
    e.start_ms = last_end[cam] + ((next / kCameras) % 2 == 0 ? 2'000 : 20'000);
    e.end_ms = e.updated_ms = e.start_ms + 3'000;
    e.confidence = 0.7f;
    ++next;
    // Keep merged scenes below the 5-minute split.
    if (e.start_ms - last_start[cam] >= 250'000) e.start_ms = last_end[cam] + 20'000;
    store::PutEvent(*bed.store, e);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    bed.reviewer->Observe(e.id);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    state.PauseTiming();
    if (e.start_ms - last_end[cam] > 10'000) last_start[cam] = e.start_ms;
    last_end[cam] = e.end_ms;
    state.ResumeTiming();
  }
  if (!us.empty()) {
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
}
BENCHMARK(BM_ObserveNewRowAmong100k)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
}  // namespace tavrel::worker

// Presence: a sighting of ten path times with 64 points and 200 present
// people (no store write between flushes); the check-in observer of an
// event no point takes, with 64 stored points, and of one that writes a
// check-in beside a bare PutCheckin of the same row; the days of a person
// with 5,000 check-ins rewritten after an edit a year back beside bare
// SQLite reading the same rows, all in the same run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/ids.h"
#include "base/json.h"
#include "checkin/point.h"
#include "store/checkins.h"
#include "store/events.h"
#include "store/store.h"
#include "testkit/tempdir.h"
#include "worker/checkin/checkin_events.h"
#include "worker/checkin/checkin_points.h"
#include "worker/checkin/checkin_routes.h"
#include "worker/checkin/checkin_state.h"
#include "worker/checkin/presence.h"
#include "worker/checkin/sightings.h"

namespace tavrel {
namespace {

// 2026-03-10T10:00:00Z.
constexpr int64_t kTen = 1'773'136'800'000;
constexpr char kPerson[] = "per_0123456789abcdef";

// A store with 64 points, every service of presence over it.
struct Rig {
  testkit::TempDir dir;
  std::unique_ptr<store::Store> store = store::Store::Open(dir / "data");
  base::FakeClock clock{kTen};
  worker::CheckinState state{*store};
  worker::CheckinRoutes routes{worker::CheckinRoutesOptions{.store = store.get(), .clock = &clock, .state = &state}};
  worker::Presence presence{worker::PresenceOptions{.store = store.get(),
                                                    .clock = &clock,
                                                    .zone = base::Zone::Named("UTC"),
                                                    .state = &state,
                                                    .person_name = [](const std::string&) { return "Ann"; }}};
  worker::Sightings sightings{
      worker::SightingsOptions{.presence = &presence,
                               .points = [this] { return routes.LoadPoints(); },
                               .groups_of = [](const std::string&) { return std::vector<std::string>{"grp_family"}; }}};
  // As the worker reads them for the observer.
  worker::CheckinPoints cache{clock, [this] { return routes.LoadPoints(); }};
  worker::CheckinEvents events{worker::CheckinEventsOptions{
      .presence = &presence,
      .points = [this] { return *cache.Get(); },
      .person_name = [](const std::string&) { return "Ann"; },
      .sight =
          [this](const std::vector<checkin::Point>& points, const store::Event& ev, const std::vector<int64_t>& times) {
            sightings.Sight(points, ev.did, &ev, ev.person_id, ev.group_ids, times);
          }}};
  std::vector<checkin::Point> points;

  // Presence points on 16 cameras; the last one watches "cam_zone" as a
  // zone point.
  Rig() {
    for (int i = 0; i < worker::kMaxPoints; ++i) {
      checkin::PointInput in;
      in.name = "Point " + std::to_string(i);
      const bool last = i == worker::kMaxPoints - 1;
      in.did = last ? "cam_zone" : "cam" + std::to_string(i % 16);
      in.method = last ? "zone" : "presence";
      in.groups = std::vector<std::string>{"grp_family"};
      const checkin::Point p = checkin::FromInput(base::NewId("cpt_"), i, in);
      store::PutCheckinPoint(*store, p.id, json::Dump(checkin::PointJSON(p)), i);
    }
    points = routes.LoadPoints();
  }
  store::Event Event(const std::string& id, const std::string& did, int64_t at_ms) {
    return {.id = id,
            .kind = "person_known",
            .did = did,
            .start_ms = at_ms - 1000,
            .end_ms = at_ms,
            .person_id = kPerson,
            .group_ids = {"grp_family"},
            .confidence = 0.9f};
  }
  int64_t PresenceWrites(int64_t since_ms) {
    int64_t n = 0;
    for (const auto& p : store::Presences(*store)) n += p.updated_ms > since_ms ? 1 : 0;
    return n;
  }
};

void BM_Sight10Times64Points200People(benchmark::State& state) {
  Rig rig;
  std::vector<std::string> people;
  for (int i = 0; i < 200; ++i) {
    people.push_back("per_" + std::to_string(1'000'000 + i));
    store::PutPresence(*rig.store, {.person_key = people.back(),
                                    .state = "present",
                                    .since_ms = kTen - 3'600'000,
                                    .last_seen_ms = kTen,
                                    .updated_ms = kTen});
  }
  const store::Event ev = rig.Event("evt_0000000000000001", "cam3", kTen);
  std::vector<int64_t> times(10);
  int64_t t = kTen, i = 0;
  for (auto _ : state) {
    for (auto& x : times) x = t += 100;
    rig.sightings.Sight(rig.points, "cam3", &ev, people[i++ % people.size()], ev.group_ids, times);
  }
  // The clock stood still: a flush is never due, so nothing was written.
  state.counters["presence_writes"] = static_cast<double>(rig.PresenceWrites(kTen));
}
BENCHMARK(BM_Sight10Times64Points200People);

// A new event each round; with reload, the clock moves past the point
// cache's 3 s each round, so the points are decoded for every event.
void ObserveTakenByNoPoint(benchmark::State& state, bool reload) {
  Rig rig;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = "evt_" + std::to_string(1'000'000'000'000'000 + ++n);
    store::PutEvent(*rig.store, rig.Event(id, "cam_elsewhere", rig.clock.NowMs()));
    if (reload) rig.clock.Advance(base::Millis(3'001));
    state.ResumeTiming();
    rig.events.Observe(id);
  }
  if (store::CountCheckins(*rig.store, {}) != 0) state.SkipWithError("a check-in was written");
}
void BM_ObserveTakenByNoPoint64(benchmark::State& state) { ObserveTakenByNoPoint(state, false); }
void BM_ObserveTakenByNoPoint64Reload(benchmark::State& state) { ObserveTakenByNoPoint(state, true); }
BENCHMARK(BM_ObserveTakenByNoPoint64Reload)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ObserveTakenByNoPoint64)->Unit(benchmark::kMicrosecond);

// An event the zone point takes: a "seen" check-in, presence and days.
void BM_ObserveWritesCheckin(benchmark::State& state) {
  Rig rig;
  int64_t at = kTen;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = "evt_" + std::to_string(1'000'000'000'000'000 + ++n);
    // A dozen check-ins a day: the days read back about fifty rows.
    store::PutEvent(*rig.store, rig.Event(id, "cam_zone", at += 7'200'000));
    state.ResumeTiming();
    rig.events.Observe(id);
  }
  if (store::CountCheckins(*rig.store, {}) != n) state.SkipWithError("not one check-in per event");
}
BENCHMARK(BM_ObserveWritesCheckin)->Unit(benchmark::kMicrosecond);

// The bare write of the same row.
void BM_BarePutCheckin(benchmark::State& state) {
  Rig rig;
  const checkin::Point p = rig.points.back();
  store::Checkin c =
      rig.presence.NewAuto(p, rig.Event("evt_1", "cam_zone", kTen), kPerson, "Ann", "seen", "zone", kTen);
  int n = 0;
  for (auto _ : state) {
    c.id = "chk_" + std::to_string(1'000'000'000'000'000 + ++n);
    c.at_ms += 7'200'000;
    store::PutCheckin(*rig.store, c);
  }
}
BENCHMARK(BM_BarePutCheckin)->Unit(benchmark::kMicrosecond);

// 5,000 check-ins of one person over the last 14 months, in and out.
struct History : Rig {
  int64_t first = kTen - 420LL * 86'400'000;
  History() {
    const checkin::Point p = points.back();
    int64_t t = first;
    for (int i = 0; i < 5000; ++i) {
      const store::Event ev = Event("evt_" + std::to_string(i), "cam_zone", t);
      store::PutCheckin(*store, presence.NewAuto(p, ev, kPerson, "Ann", i % 2 ? "out" : "in", "zone", t));
      t += i % 2 ? 3 * 3'600'000 : 3'600'000;
    }
  }
};

void BM_RecomputeDaysAYearBack5000(benchmark::State& state) {
  History h;
  const int64_t edited = kTen - 365LL * 86'400'000;
  for (auto _ : state) {
    auto l = h.state.Lock();
    h.presence.RecomputeDays(l, kPerson, {edited});
  }
}
BENCHMARK(BM_RecomputeDaysAYearBack5000)->Unit(benchmark::kMicrosecond);

// Bare SQLite reading the same rows (every column, final rows from four
// days before the edit) from the same file.
void BM_BareSqliteRowsAYearBack5000(benchmark::State& state) {
  History h;
  const int64_t from = kTen - 369LL * 86'400'000;
  sqlite3* db = nullptr;
  sqlite3_open_v2((h.dir / "data" / "tavrel.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id, person_id, person_key, person_name, point_id, kind, at_ms, confidence, masked, "
                     "event_id, source, edited_by, method, provisional, did FROM checkins "
                     "WHERE at_ms >= ? AND person_key = ? AND provisional = 0 ORDER BY at_ms, id",
                     -1, &q, nullptr);
  sqlite3_bind_int64(q, 1, from);
  sqlite3_bind_text(q, 2, kPerson, -1, SQLITE_STATIC);
  int64_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    while (sqlite3_step(q) == SQLITE_ROW) {
      for (int col = 0; col < 15; ++col) {
        if (sqlite3_column_type(q, col) == SQLITE_TEXT) {
          benchmark::DoNotOptimize(std::string(reinterpret_cast<const char*>(sqlite3_column_text(q, col))));
        } else {
          benchmark::DoNotOptimize(sqlite3_column_int64(q, col));
        }
      }
      ++rows;
    }
    sqlite3_reset(q);
  }
  state.counters["rows"] = static_cast<double>(rows);
  sqlite3_finalize(q);
  sqlite3_close(db);
}
BENCHMARK(BM_BareSqliteRowsAYearBack5000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavrel

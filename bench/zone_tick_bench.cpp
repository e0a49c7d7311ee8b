// The zone watcher's tick with 32 closed zones of 8 camera bindings each
// and 50 open intrusions (goal: 20 ms a tick), on a real store with the
// cameras' rows and tracking settings, the watch check as the worker asks
// it; store statements per tick counted. Beside it, the bare store reads
// of that watch check (a camera row and its tracking settings per distinct
// binding) in the same run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/clock.h"
#include "rules/secrets.h"
#include "store/cameras.h"
#include "store/locks.h"
#include "store/store.h"
#include "store/zones.h"
#include "worker/zones/zone_service.h"
#include "zones/zone_secrets.h"

namespace tavrel::worker {
namespace {

namespace fs = std::filesystem;

constexpr int kZones = 32;
constexpr int kBindings = 8;
constexpr int kIncidents = 50;
// 2026-03-10T10:00:00Z: every zone's empty schedule reads closed.
constexpr int64_t kT = 1'773'136'800'000;

std::string Did(int i) { return std::to_string(100000 + i); }
std::string ZoneID(int z) {
  char id[32];
  std::snprintf(id, sizeof id, "rzn_%016x", z + 1);
  return id;
}
std::string RuleID(int r) {
  char id[32];
  std::snprintf(id, sizeof id, "wr_%016x", r + 1);
  return id;
}

int TraceStatement(unsigned /*type*/, void* ctx, void* /*stmt*/, void* /*sql*/) {
  ++*static_cast<int64_t*>(ctx);
  return 0;
}

struct Ticking {
  Ticking() {
    dir = fs::temp_directory_path() / ("tavrel-zone-tick-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    store = store::Store::Open(dir);
    std::vector<store::Camera> rows;
    for (int i = 0; i < kBindings; ++i) rows.push_back({.did = Did(i), .name = "Camera", .provider = "mihome"});
    store::SyncProviderCameras(*store, "mihome", rows, false, 1);
    for (const auto& row : rows) {
      store::UpdateCamera(*store, row.did, {.enabled = true}, 1);
      store::SetTracking(*store, row.did,
                         R"({"enabled":true,"zones":[{"id":"door","name":"Door","include":)"
                         R"([{"type":"rect","x":0.1,"y":0.1,"w":0.5,"h":0.5}]}]})");
    }
    for (int z = 0; z < kZones; ++z) {
      zones::ZoneDef d;
      d.name = "Zone " + std::to_string(z);
      for (int i = 0; i < kBindings; ++i) d.did_zones.push_back({.did = Did(i), .zone_id = "door"});
      for (int r = 0; r < 2; ++r) {
        zones::WatchRule rule;
        rule.id = RuleID(r);
        rule.objects.people = zones::People{};
        rule.actions = {rules::Action{.kind = "notify"}};
        rule.repeat_seconds = 60;
        rule.escalate = {{.after_minutes = 10}};
        d.rules.push_back(std::move(rule));
      }
      store::PutZone(*store, {ZoneID(z), zones::SealZone(ZoneID(z), d, secrets), "{}", 1000 + z});
    }
    service = std::make_unique<ZoneService>(
        ZoneServiceOptions{.store = store.get(),
                           .clock = &clock,
                           .zone = base::Zone::Named("UTC"),
                           .secrets = [this]() -> const rules::Secrets& { return secrets; },
                           .analysis_runs = [] { return true; }});
    ZoneWatcher& w = service->watcher();
    w.Load();
    for (int n = 0; n < kIncidents; ++n) {
      ZoneIncident inc;
      char id[32];
      std::snprintf(id, sizeof id, "inc_%016x", n + 1);
      inc.id = id;
      inc.zone_id = ZoneID(n % kZones);
      inc.kind = "intrusion";
      inc.state = "alerting";
      inc.start_ms = kT - 1000;
      inc.people = 1;
      inc.cameras = {Did(n % kBindings)};
      inc.rule_id = RuleID(n / kZones);
      // Alerted a moment ago and inside now: neither ends, escalates nor
      // repeats while the clock stands still.
      inc.first_alert_ms = kT;
      inc.last_alert_ms = kT;
      for (int t = 0; t < 3; ++t) {
        const std::string row = "evt_" + std::to_string(n) + "_" + std::to_string(t);
        inc.tracks.push_back({.row_id = row, .event_id = row, .did = Did(n % kBindings), .last_in_ms = kT});
      }
      if (!w.OpenIntrusion(std::move(inc))) std::abort();
    }
    w.Tick();  // the first tick's prune and baselines
    store->Run(
        [this](store::Db& db) { sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, TraceStatement, &statements); });
  }
  ~Ticking() {
    service->watcher().Stop();
    service.reset();
    store.reset();
    fs::remove_all(dir);
  }

  fs::path dir;
  rules::Secrets secrets{std::vector<uint8_t>(32, 7)};
  base::FakeClock clock{kT};
  std::unique_ptr<store::Store> store;
  std::unique_ptr<ZoneService> service;
  int64_t statements = 0;
};

Ticking& TheTicking() {
  static Ticking* t = new Ticking();
  return *t;
}

void BM_ZoneTick(benchmark::State& state) {
  Ticking& t = TheTicking();
  const int64_t before = t.statements;
  for (auto _ : state) t.service->watcher().Tick();
  state.counters["store_statements_per_tick"] =
      static_cast<double>(t.statements - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ZoneTick)->Unit(benchmark::kMicrosecond);

// The peer figure: the watch check's bare store reads, one camera row and
// its tracking settings per distinct binding (the zones share them).
void BM_WatchReadsBare(benchmark::State& state) {
  Ticking& t = TheTicking();
  for (auto _ : state) {
    for (int i = 0; i < kBindings; ++i) {
      benchmark::DoNotOptimize(store::GetCamera(*t.store, Did(i)));
      benchmark::DoNotOptimize(store::GetTracking(*t.store, Did(i)));
    }
  }
}
BENCHMARK(BM_WatchReadsBare)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavrel::worker

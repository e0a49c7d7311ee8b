// The restricted-zone watcher's track path with 32 zones of 8 camera
// bindings and 8 watch rules, fed 10-point updates: updates that hit
// nothing (goals: 50,000 a second on one core, the lock held at most
// 100 us at the 99th percentile, no store statement), and updates whose new
// track joins an open incident beside the bare store::PutIncident of the
// same record in the same run (goal: at most 1.5 times as long).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analysis/engine_testing.h"
#include "rules/secrets.h"
#include "store/store.h"
#include "store/zones.h"
#include "testkit/tempdir.h"
#include "worker/recorder/recording_tee.h"
#include "worker/zones/zone_watcher.h"
#include "zones/incident.h"
#include "zones/track_zones.h"
#include "zones/zone_secrets.h"

namespace tavrel::worker {
namespace {

constexpr int kZones = 32;
constexpr int kBindings = 8;
constexpr int kRules = 8;
constexpr int kPoints = 10;
constexpr int64_t kT = 1'773'136'800'000;

// Takes every publication and keeps none, as a hub without viewers.
class NullHub final : public EventHub {
 public:
  void PublishEventOp(const json::Json& /*event*/, std::string_view /*op*/) override {}
};

std::string ZoneID(int n) {
  char id[32];
  std::snprintf(id, sizeof id, "rzn_%016x", n + 1);
  return id;
}

// Zone 0 binds the tracking zone "near" (the left half of the picture),
// the others "far" (a corner no track walks through). Rule 0 watches
// entries; the others ask for an hour's stay, which no update reaches.
zones::ZoneDef Def(int n) {
  zones::ZoneDef d;
  d.name = "Zone " + std::to_string(n);
  for (int i = 0; i < kBindings; ++i) {
    d.did_zones.push_back({.did = "cam" + std::to_string(i), .zone_id = n == 0 ? "near" : "far"});
  }
  for (int r = 0; r < kRules; ++r) {
    zones::WatchRule rule;
    char id[32];
    std::snprintf(id, sizeof id, "wr_%016x", r + 1);
    rule.id = id;
    rule.objects.people = zones::People{};
    rule.condition.kind = r == 0 ? std::string(zones::kEnter) : std::string(zones::kPresent);
    rule.condition.seconds = r == 0 ? 0 : 3600;
    rule.schedule.mode = "always";
    rule.actions = {rules::Action{.kind = "notify"}};
    d.rules.push_back(std::move(rule));
  }
  return d;
}

struct Bench {
  Bench() {
    store = store::Store::Open(dir.path());
    clock.Set(kT);
    for (int n = 0; n < kZones; ++n) PutZone(n);
    regions["near"] = zones::Region(zones::TrackZone{.id = "near", .polygon = {{0, 0}, {0.5, 0}, {0.5, 1}, {0, 1}}});
    regions["far"] = zones::Region(zones::TrackZone{.id = "far", .polygon = {{0.9, 0}, {1, 0}, {1, 0.1}, {0.9, 0.1}}});
    watcher = std::make_unique<ZoneWatcher>(
        ZoneWatcherOptions{.store = store.get(),
                           .clock = &clock,
                           .zone = base::Zone::Named("UTC"),
                           .secrets = [this]() -> const rules::Secrets& { return secrets; },
                           .hub = [this]() -> EventHub* { return &hub; }});
    watcher->Load();
    analysis::EngineTesting::ProbeStatements(*store, &probe);
  }
  ~Bench() { analysis::EngineTesting::ProbeStatements(*store, nullptr); }

  void PutZone(int n) {
    const std::string id = ZoneID(n);
    store::PutZone(*store, {id, zones::SealZone(id, Def(n), secrets), "{}", kT});
  }
  analysis::TrackPath Update(const std::string& key, float x) {
    analysis::TrackPath p{.event_id = key, .did = "cam0", .kind = "person_unknown", .label = "person"};
    // A quarter of a second apart, the last one now.
    const int64_t now = clock.NowMs();
    for (int i = 0; i < kPoints; ++i) p.points.push_back({.ts_ms = now - (kPoints - 1 - i) * 250, .x = x, .y = 0.5f});
    return p;
  }

  testkit::TempDir dir;
  std::unique_ptr<store::Store> store;
  base::FakeClock clock;
  rules::Secrets secrets{std::vector<uint8_t>(32, 7)};
  NullHub hub;
  zones::Regions regions;
  int64_t statements = 0;
  std::function<void()> probe = [this] { ++statements; };
  std::unique_ptr<ZoneWatcher> watcher;
};

double P99(std::vector<double>& us) {
  if (us.empty()) return 0;
  std::sort(us.begin(), us.end());
  return us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// A known track walking outside every zone's region on a camera that all
// 32 zones bind: every binding and rule is visited, nothing hits. The
// watcher holds its lock for the whole call, so the call's time is the
// lock's hold.
void BM_TrackNoHit(benchmark::State& state) {
  Bench b;
  std::vector<double> holds;
  holds.reserve(1 << 20);
  int64_t n = 0;
  b.statements = 0;
  for (auto _ : state) {
    b.clock.Advance(base::Millis(kPoints * 250));
    const analysis::TrackPath p = b.Update("evt_walker", 0.75f);
    const auto t0 = std::chrono::steady_clock::now();
    b.watcher->Track(p, b.regions);
    const auto t1 = std::chrono::steady_clock::now();
    if (holds.size() < holds.capacity()) holds.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    ++n;
  }
  state.SetItemsProcessed(n);
  state.counters["p99_hold_us"] = P99(holds);
  state.counters["store_statements"] = static_cast<double>(b.statements);
}
BENCHMARK(BM_TrackNoHit)->Unit(benchmark::kMicrosecond);

// A new track whose ten points inside zone 0 make an entry that joins the
// rule's open incident (its ReviewOf read, the record stored and
// published). The incident is started again, outside the timing, once it
// holds 100 tracks, so it holds 50 on average.
void BM_TrackJoining(benchmark::State& state) {
  Bench b;
  int64_t n = 0;
  int64_t tracks = 0;
  const auto reopen = [&] {
    store::DeleteZone(*b.store, ZoneID(0));
    b.watcher->ZoneChanged(ZoneID(0));
    b.PutZone(0);
    b.watcher->ZoneChanged(ZoneID(0));
    analysis::TrackPath first = b.Update("evt_first" + std::to_string(n), 0.25f);
    first.ended = true;
    b.watcher->Track(first, b.regions);
    tracks = 1;
  };
  reopen();
  b.statements = 0;
  for (auto _ : state) {
    if (tracks == static_cast<int64_t>(zones::kMaxIncidentTracks)) {
      state.PauseTiming();
      const int64_t kept = b.statements;
      reopen();
      b.statements = kept;
      state.ResumeTiming();
    }
    b.clock.Advance(base::Millis(kPoints * 250));
    analysis::TrackPath p = b.Update("evt_" + std::to_string(n), 0.25f);
    p.ended = true;  // gone after its update: the watcher keeps no track
    b.watcher->Track(p, b.regions);
    ++tracks;
    ++n;
  }
  state.SetItemsProcessed(n);
  state.counters["statements_per_update"] = n == 0 ? 0.0 : static_cast<double>(b.statements) / static_cast<double>(n);
}
BENCHMARK(BM_TrackJoining)->Unit(benchmark::kMicrosecond);

// The bare store write of an incident of 50 tracks, as a join writes it.
void BM_BarePutIncident(benchmark::State& state) {
  Bench b;
  zones::Incident inc;
  inc.id = "inc_00000000000000b1";
  inc.zone_id = ZoneID(0);
  inc.zone = "Zone 0";
  inc.kind = std::string(zones::kIntrusion);
  inc.state = std::string(zones::kAlerting);
  inc.start_ms = kT;
  inc.cameras = {"cam0"};
  inc.rule_id = "wr_0000000000000001";
  inc.condition = std::string(zones::kEnter);
  inc.object = "person";
  for (int i = 0; i < 50; ++i) {
    const std::string id = "evt_" + std::to_string(i);
    inc.tracks.push_back({.row_id = id, .event_id = id, .did = "cam0", .entered_ms = kT, .last_in_ms = kT});
  }
  inc.people = 50;
  for (auto _ : state) store::PutIncident(*b.store, zones::IncidentRow(inc));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BarePutIncident)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavrel::worker

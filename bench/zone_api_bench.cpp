// GET /v1/restricted-zones of an in-process worker holding 32 zones at
// their largest (8 bindings, 8 watch rules of 8 actions with secret
// headers, 366 exceptions; goal: 20 ms), again with every zone stored anew
// before each list (so each is opened from its text again), beside the bare
// read of the same 32 rows from the store in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "owner_hub.h"
#include "store/cameras.h"
#include "store/locks.h"
#include "store/zones.h"
#include "worker/ruleset/rule_service.h"
#include "zones/zone_secrets.h"

namespace tavrel::worker {
namespace {

constexpr int kZones = 32;
constexpr int kBindings = 8;

zones::ZoneDef Largest(int n) {
  zones::ZoneDef d;
  d.name = "Zone " + std::to_string(n);
  for (int i = 0; i < kBindings; ++i) d.did_zones.push_back({.did = std::to_string(100000 + i), .zone_id = "door"});
  for (int day = 0; day < 366; ++day) {
    char date[16];
    std::snprintf(date, sizeof date, "2027-%02d-%02d", day / 28 % 12 + 1, day % 28 + 1);
    d.schedule.exceptions.push_back({.date = date, .state = "open"});
  }
  for (int r = 0; r < 8; ++r) {
    zones::WatchRule rule;
    char id[32];
    std::snprintf(id, sizeof id, "wr_%016x", r + 1);
    rule.id = id;
    rule.objects.people = zones::People{};
    for (int a = 0; a < 8; ++a) {
      rule.actions.push_back({.kind = "http_post",
                              .url = "https://example.com/hook",
                              .headers = {{"Authorization", "Bearer secret-" + std::to_string(a)}}});
    }
    d.rules.push_back(std::move(rule));
  }
  return d;
}

// The hub with the zones, built once for the run.
struct Hub : bench::OwnerHub {
  Hub() {
    store::Store& s = worker->store();
    std::vector<store::Camera> rows;
    for (int i = 0; i < kBindings; ++i) {
      rows.push_back({.did = std::to_string(100000 + i), .name = "Camera", .provider = "mihome"});
    }
    store::SyncProviderCameras(s, "mihome", rows, false, 1);
    for (const auto& row : rows) {
      store::UpdateCamera(s, row.did, {.enabled = true}, 1);
      store::SetTracking(s, row.did,
                         R"({"enabled":true,"zones":[{"id":"door","name":"Door","include":)"
                         R"([{"type":"rect","x":0.1,"y":0.1,"w":0.5,"h":0.5}]}]})");
    }
    StoreZones();
  }
  // Each zone sealed and stored anew: the same zone in a new text.
  void StoreZones() {
    const rules::Secrets& secrets = worker->Rules().Secrets();
    for (int z = 0; z < kZones; ++z) {
      char id[32];
      std::snprintf(id, sizeof id, "rzn_%016x", z + 1);
      store::PutZone(worker->store(), {id, zones::SealZone(id, Largest(z), secrets), "{}", 1000 + z});
    }
  }
};

Hub& TheHub() {
  static Hub* hub = new Hub();
  return *hub;
}

void BM_ListZones32(benchmark::State& state) {
  Hub& hub = TheHub();
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string body = hub.Get("/v1/restricted-zones");
    if (body.empty()) state.SkipWithError("GET /v1/restricted-zones failed");
    bytes = body.size();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListZones32)->Unit(benchmark::kMillisecond);

void BM_ListZones32AllChanged(benchmark::State& state) {
  Hub& hub = TheHub();
  for (auto _ : state) {
    state.PauseTiming();
    hub.StoreZones();
    state.ResumeTiming();
    if (hub.Get("/v1/restricted-zones").empty()) state.SkipWithError("GET /v1/restricted-zones failed");
  }
}
BENCHMARK(BM_ListZones32AllChanged)->Unit(benchmark::kMillisecond);

// The peer figure: the bare statement reading the same rows.
void BM_ZoneRowsBare(benchmark::State& state) {
  Hub& hub = TheHub();
  for (auto _ : state) benchmark::DoNotOptimize(store::Zones(hub.worker->store()));
}
BENCHMARK(BM_ZoneRowsBare)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrel::worker

// Restricted-zone definitions at every limit (8 bindings, 14 windows, 366
// exceptions, 8 rules of 8 HTTP actions with secret headers): checking a
// body and sealing it as a write does, and opening 32 stored zones beside
// the bare rule loader opening 32 rules that hold the same actions.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "rules/rule.h"
#include "rules/secrets.h"
#include "zones/zone_def_testing.h"
#include "zones/zone_secrets.h"
#include "zones/zone_validate.h"

namespace {

using namespace tavrel;

const rules::Secrets& Sealer() {
  static const rules::Secrets secrets(std::vector<uint8_t>(32, 5));
  return secrets;
}

std::string ZoneId(int i) {
  std::string id = "rzn_00000000000000" + std::to_string(10 + i);
  return id;
}

zones::ZoneDef LimitZone() {
  zones::testing::FakeLookups lookups = zones::testing::LimitLookups();
  return zones::ZoneDefFrom(nullptr, zones::ParseZoneInput(zones::testing::LimitBody()), lookups);
}

// The body as it arrives, checked and sealed for the store.
void BM_ZoneDefFromAndSeal(benchmark::State& state) {
  const std::string body = json::Dump(zones::testing::LimitBody());
  zones::testing::FakeLookups lookups = zones::testing::LimitLookups();
  for (auto _ : state) {
    zones::ZoneDef def = zones::ZoneDefFrom(nullptr, zones::ParseZoneInput(std::string_view(body)), lookups);
    benchmark::DoNotOptimize(zones::SealZone(ZoneId(0), def, Sealer()));
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ZoneDefFromAndSeal)->Unit(benchmark::kMillisecond);

// Opens 32 stored zones; with range(0) 0 the zones hold no open windows and
// no exceptions, only what the rules below hold too.
void BM_OpenZone32(benchmark::State& state) {
  zones::ZoneDef def = LimitZone();
  if (state.range(0) == 0) def.schedule = {};
  std::vector<std::string> stored;
  for (int i = 0; i < 32; ++i) stored.push_back(zones::SealZone(ZoneId(i), def, Sealer()));
  for (auto _ : state) {
    for (int i = 0; i < 32; ++i) benchmark::DoNotOptimize(zones::OpenZone(ZoneId(i), stored[i], &Sealer()));
  }
  state.counters["stored_bytes"] = static_cast<double>(stored[0].size());
}
BENCHMARK(BM_OpenZone32)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The floor under both: the JSON parser over the 32 stored zone texts.
void BM_ParseStoredZone32(benchmark::State& state) {
  const std::string stored = zones::SealZone(ZoneId(0), LimitZone(), Sealer());
  for (auto _ : state) {
    for (int i = 0; i < 32; ++i) benchmark::DoNotOptimize(json::Parse(stored));
  }
}
BENCHMARK(BM_ParseStoredZone32)->Unit(benchmark::kMillisecond);

// The bare peer: the rule loader over 32 rules holding the same 65 actions.
void BM_RulesUnmarshal32(benchmark::State& state) {
  const zones::ZoneDef def = LimitZone();
  std::vector<std::string> stored;
  for (int i = 0; i < 32; ++i) {
    rules::Rule r;
    r.id = ZoneId(i);
    r.enabled = true;
    r.trigger.kind = "person_any";
    r.actions = zones::Flat(def);
    stored.push_back(Sealer().Marshal(r));
  }
  for (auto _ : state) {
    for (int i = 0; i < 32; ++i) benchmark::DoNotOptimize(rules::Unmarshal(stored[i], ZoneId(i), &Sealer()));
  }
  state.counters["stored_bytes"] = static_cast<double>(stored[0].size());
}
BENCHMARK(BM_RulesUnmarshal32)->Unit(benchmark::kMillisecond);

}  // namespace

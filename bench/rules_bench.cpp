// Rules on the event path: matching and due checks of a full rule set for
// one occurrence (schedules compiled on every call), and loading a rule set
// whose stored definitions hold sealed secrets.
#include <benchmark/benchmark.h>

#include "base/zone.h"
#include "rules/match.h"
#include "rules/secrets.h"

namespace {

using namespace tavrel::rules;
namespace base = tavrel::base;

std::vector<Rule> RuleSet() {
  std::vector<Rule> rules;
  for (int i = 0; i < 64; ++i) {
    Rule r;
    r.id = NewID();
    r.enabled = true;
    r.trigger.kind = i % 2 ? "person_unknown" : "person_known";
    r.trigger.exclude_group_ids = {"grp_family"};
    r.cameras = {"cam" + std::to_string(i % 8)};
    r.cooldown_seconds = 120;
    Schedule s;
    s.windows = {{"22:00", "06:00", {1, 2, 3, 4, 5}}, {"00:00", "00:00", {6, 7}}};
    s.rrule = "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TU,WE,TH,FR,SA,SU;UNTIL=20301231T000000Z";
    s.start = "2025-01-06";
    s.exdates = {"2025-12-24", "2025-12-25", "2025-12-31"};
    r.schedule = s;
    Action a;
    a.kind = "http_post";
    a.url = "https://hooks.local/event";
    for (int h = 0; h < 8; ++h) a.headers["X-Token-" + std::to_string(h)] = "secret value " + std::to_string(h);
    r.actions = {a};
    rules.push_back(r);
  }
  return rules;
}

void BM_MatchAndDueOverRuleSet(benchmark::State& state) {
  const std::vector<Rule> rules = RuleSet();
  const base::Zone zone = base::Zone::Named("Europe/Berlin");
  Occurrence o;
  o.kind = "person_unknown";
  o.did = "cam3";
  o.time_ms = 1767218400000;  // 2026-01-01 00:00 in Berlin (a Thursday)
  for (auto _ : state) {
    int fired = 0;
    for (const Rule& r : rules) fired += Matches(r, o) && Due(r, o.time_ms, zone, 0);
    benchmark::DoNotOptimize(fired);
  }
}
BENCHMARK(BM_MatchAndDueOverRuleSet)->Unit(benchmark::kMicrosecond);

// Every candidate rule's schedule evaluated, the worst case for a rule set.
void BM_DueOverRuleSet(benchmark::State& state) {
  const std::vector<Rule> rules = RuleSet();
  const base::Zone zone = base::Zone::Named("Europe/Berlin");
  for (auto _ : state) {
    int due = 0;
    for (const Rule& r : rules) due += Due(r, 1767218400000, zone, 1767218300000);
    benchmark::DoNotOptimize(due);
  }
}
BENCHMARK(BM_DueOverRuleSet)->Unit(benchmark::kMicrosecond);

void BM_UnmarshalSealedRuleSet(benchmark::State& state) {
  const Secrets secrets(std::vector<uint8_t>(32, 9));
  std::vector<std::pair<std::string, std::string>> stored;
  for (const Rule& r : RuleSet()) stored.emplace_back(r.id, secrets.Marshal(r));
  for (auto _ : state) {
    for (const auto& [id, definition] : stored) benchmark::DoNotOptimize(Unmarshal(definition, id, &secrets));
  }
}
BENCHMARK(BM_UnmarshalSealedRuleSet)->Unit(benchmark::kMillisecond);

}  // namespace

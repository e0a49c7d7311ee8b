// Check-in rules: the rules one check-in fires, with 64 check-in rules
// stored (none of them due: other points, other people, or in cooldown),
// beside reading and opening the same 64 rules alone, in the same run.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "rules/secrets.h"
#include "store/events.h"
#include "testkit/tempdir.h"
#include "worker/checkin/checkin_rules_testing.h"

namespace tavrel::worker {
namespace {

// 2026-03-10T08:00:00Z.
constexpr int64_t kEight = 1'773'129'600'000;
constexpr int kRules = 64;

struct Rig {
  testkit::TempDir dir;
  testing::CheckinRulesKit kit{dir / "data"};
  FinalCheckin f;

  Rig() {
    kit.clock.Set(kEight);
    const std::string ann = kit.Person("Ann", kit.Group("Staff"));
    const std::string bob = kit.Person("Bob");
    const std::string actions = R"(,"actions":[{"kind":"notify"},{"kind":"speaker","mode":"speak","text":"hi"}]})";
    for (int i = 0; i < kRules; ++i) {
      std::string trigger;
      switch (i % 4) {
        case 0:  // another point
          trigger = R"({"kind":"checkin","point_ids":["cpt_00000000000000ff"]})";
          break;
        case 1:  // another person
          trigger = R"({"kind":"checkin.first_of_day","person_ids":[")" + bob + R"("]})";
          break;
        case 2:  // an out rule for an in
          trigger = R"({"kind":"checkin.last_out"})";
          break;
        default:  // fired a minute ago, ten minutes' cooldown
          trigger = R"({"kind":"checkin","methods":["zone","door"]})";
      }
      const std::string id = kit.PutRule(R"({"name":"r)" + std::to_string(i) + R"(","enabled":true,"trigger":)" +
                                         trigger + R"(,"cooldown_seconds":600)" + actions);
      if (i % 4 == 3) store::SetRuleFired(*kit.store, id, kEight - 60'000);
    }
    f = kit.Checkin(ann, "in", kEight);
  }
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

void BM_FireCheckinRules(benchmark::State& state) {
  Rig& rig = TheRig();
  for (auto _ : state) rig.kit.rules->FireCheckinRules("", rig.f);
  if (rig.kit.LastFired(store::Rules(*rig.kit.store).front().id) != 0) state.SkipWithError("a rule fired");
}
BENCHMARK(BM_FireCheckinRules)->Unit(benchmark::kMicrosecond);

// The floor: what every evaluation must do at least.
void BM_ReadAndOpenRules(benchmark::State& state) {
  Rig& rig = TheRig();
  for (auto _ : state) {
    for (const auto& row : store::Rules(*rig.kit.store)) {
      benchmark::DoNotOptimize(rules::Unmarshal(row.definition, row.id, nullptr));
    }
  }
}
BENCHMARK(BM_ReadAndOpenRules)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavrel::worker

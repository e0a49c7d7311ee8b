#include "worker/recognition/engine_rules.h"

#include <gtest/gtest.h>

#include "actions/executor.h"
#include "base/clock.h"
#include "testkit/tempdir.h"

namespace tavrel::worker {
namespace {

// Which test a rule's trigger kind gets: lock kinds but the alarms go to
// the lock events, the others stay with the engine or the sample run.
TEST(EngineRulesTest, LockKindsButTheAlarmsAreTestedAsLockRules) {
  testkit::TempDir dir;
  auto store = store::Store::Open(dir.path() / "data");
  base::FakeClock clock(1'780'000'000'000);
  actions::Hooks hooks;
  hooks.clock = &clock;
  actions::Executor executor(std::move(hooks));
  analysis::EngineConfig ec;
  ec.store = store.get();
  ec.data_dir = dir.path() / "data";
  ec.clock = &clock;
  ec.actions = &executor;
  auto engine = analysis::Engine::NewEngine(std::move(ec));
  std::vector<std::string> tested;
  EngineRules er(
      *engine, [&]() -> actions::Executor& { return executor; }, clock, {},
      [&](const base::Deadline&, const rules::Rule& rule) {
        tested.push_back(rule.trigger.kind);
        return std::vector<rules::Result>{};
      });
  struct Case {
    const char* kind;
    bool lock_test;
  };
  const Case cases[] = {{"lock_moved", true},   {"lock_touched", true},   {"zone_entered", true},
                        {"camera_moved", true}, {"camera_offline", true}, {"smoke_alarm", false},
                        {"co_alarm", false},    {"checkin", false},       {"person_any", false}};
  for (const auto& c : cases) {
    tested.clear();
    rules::Rule rule;
    rule.id = "rule_0000000000000001";
    rule.enabled = true;
    rule.trigger.kind = c.kind;
    er.TestRule(base::Deadline(), rule);
    EXPECT_EQ(tested.size(), c.lock_test ? 1u : 0u) << c.kind;
  }
}

}  // namespace
}  // namespace tavrel::worker

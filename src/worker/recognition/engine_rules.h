// The rules' side of the event engine: reloads go to the engine and then
// bring the analysed cameras' animal classes in line with the new rules;
// tests of detection rules (rules::IsDetectionTrigger) run on the engine's
// made-up event, lock triggers (but the alarms) through lock_test, tests of
// other triggers as a sample run (check-in rules are tested by the rules
// service's checkin_test before they get here).
//
// Threads: any; the engine serialises its rule list itself.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "analysis/engine.h"
#include "worker/ruleset/rule_service.h"

namespace tavrel::worker {

class EngineRules final : public RuleEngine {
 public:
  // engine and the executor outlive this; reloaded may be empty.
  using LockTest = std::function<std::vector<rules::Result>(const base::Deadline& ctx, const rules::Rule& rule)>;
  EngineRules(analysis::Engine& engine, std::function<actions::Executor&()> executor, base::Clock& clock,
              std::function<void()> reloaded, LockTest lock_test = {})
      : engine_(engine),
        executor_(std::move(executor)),
        clock_(clock),
        reloaded_(std::move(reloaded)),
        lock_test_(std::move(lock_test)) {}

  void ReloadRules() override;
  std::vector<rules::Result> TestRule(const base::Deadline& ctx, const rules::Rule& rule) override;

 private:
  analysis::Engine& engine_;
  std::function<actions::Executor&()> executor_;
  base::Clock& clock_;
  std::function<void()> reloaded_;
  LockTest lock_test_;
};

}  // namespace tavrel::worker

#include "worker/recognition/engine_rules.h"

namespace tavrel::worker {

void EngineRules::ReloadRules() {
  engine_.ReloadRules();
  if (reloaded_) reloaded_();
}

std::vector<rules::Result> EngineRules::TestRule(const base::Deadline& ctx, const rules::Rule& rule) {
  const std::string& kind = rule.trigger.kind;
  if (rules::IsDetectionTrigger(kind)) return engine_.TestRule(ctx, rule);
  if (lock_test_ && rules::OneOf(kind, rules::kLockKinds) && kind != "smoke_alarm" && kind != "co_alarm") {
    return lock_test_(ctx, rule);
  }
  return SampleTestRun(executor_(), clock_.NowMs(), ctx, rule);
}

}  // namespace tavrel::worker

#include "worker/recognition/engine_rules.h"

namespace tavrel::worker {

void EngineRules::ReloadRules() {
  engine_.ReloadRules();
  if (reloaded_) reloaded_();
}

std::vector<rules::Result> EngineRules::TestRule(const base::Deadline& ctx, const rules::Rule& rule) {
  if (rules::IsDetectionTrigger(rule.trigger.kind)) return engine_.TestRule(ctx, rule);
  return SampleTestRun(executor_(), clock_.NowMs(), ctx, rule);
}

}  // namespace tavrel::worker

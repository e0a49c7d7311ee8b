#include "worker/recognition/engine_rules.h"

#include <array>

namespace tavrel::worker {

bool IsEngineTrigger(std::string_view kind) {
  static constexpr std::array<std::string_view, 7> kKinds = {"person_any", "person_known", "person_unknown", "vehicle",
                                                             "animal",     "loitering",    "line_crossed"};
  for (std::string_view k : kKinds) {
    if (k == kind) return true;
  }
  return false;
}

void EngineRules::ReloadRules() {
  engine_.ReloadRules();
  if (reloaded_) reloaded_();
}

std::vector<rules::Result> EngineRules::TestRule(const base::Deadline& ctx, const rules::Rule& rule) {
  if (IsEngineTrigger(rule.trigger.kind)) return engine_.TestRule(ctx, rule);
  return SampleTestRun(executor_(), clock_.NowMs(), ctx, rule);
}

}  // namespace tavrel::worker

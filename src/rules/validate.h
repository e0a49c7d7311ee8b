// Validation of rules and actions before they are stored. Every refusal is
// the validation error (errors.h) with its message; the first failing check
// wins.
#pragma once

#include <string>
#include <vector>

#include "rules/rule.h"

namespace tavrel::rules {

inline constexpr size_t kMaxIds = 64;
inline constexpr size_t kMaxZones = 16;
inline constexpr size_t kMaxActions = 8;
inline constexpr int64_t kMaxCooldownSeconds = 604800;

// A rule from a create or replace request (defaults: enabled, cooldown
// 120 s; absent lists empty), validated.
Rule FromInput(std::string id, const Input& input);

// Checks the rule; camera ids are brought to their normal form in place
// (those before the first refused one).
void Validate(Rule& rule);

// One action; nested is on inside an escalation.
void ValidateAction(const Action& action, bool nested);
inline void Validate(const Action& action) { ValidateAction(action, false); }

// The list as a whole: escalations need a notify with until_ack; a zone
// state names its zone unless the list is a restricted zone's own.
void CheckActionList(const std::vector<Action>& actions, bool zone);

}  // namespace tavrel::rules

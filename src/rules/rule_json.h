// The one JSON form of rules: compact, keys in the model's field order, no
// HTML escaping. Stored definitions decode leniently (unknown keys ignored);
// request bodies strictly (unknown keys refused at every level).
#pragma once

#include <string>
#include <string_view>

#include "base/json_fwd.h"
#include "rules/rule.h"

namespace tavrel::rules {

std::string Marshal(const Rule& rule);

// Throws json::DecodeError for text that is not JSON or a field of the
// wrong type; keys the model lacks are ignored and null reads as absent.
Rule Unmarshal(std::string_view text);

// A create or replace body: strict JSON, unknown keys refused (json::DecodeError).
Input ParseInput(std::string_view text);

// The rule-shaped parts of other definitions (a lock's own actions and
// schedule): the same JSON form, read strictly (unknown keys refused at
// every level) or leniently, throwing json::DecodeError.
json::OrderedJson ActionsToJson(const std::vector<Action>& actions);
std::vector<Action> ActionsFromJson(const json::Json& list, bool strict);
json::OrderedJson ScheduleToJson(const Schedule& schedule);
Schedule ScheduleFromJson(const json::Json& object, bool strict);

}  // namespace tavrel::rules

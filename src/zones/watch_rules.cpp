#include "zones/watch_rules.h"

#include <string>

#include "rules/rule_json.h"
#include "vision/geom/error.h"
#include "zones/json_read.h"

namespace tavrel::zones {
namespace {

using json::Json;
using json::OrderedJson;

OrderedJson LineJson(const vision::geom::Line& line) {
  return OrderedJson{{"a", {line.a.x, line.a.y}}, {"b", {line.b.x, line.b.y}}, {"direction", line.direction}};
}

OrderedJson ObjectsJson(const Objects& o) {
  OrderedJson out = OrderedJson::object();
  if (o.people) {
    OrderedJson p{{"who", o.people->who}};
    if (!o.people->groups.empty()) p["groups"] = o.people->groups;
    out["people"] = std::move(p);
  }
  if (o.animals) out["animals"] = OrderedJson{{"labels", o.animals->labels}};
  if (o.vehicles) out["vehicles"] = OrderedJson{{"labels", o.vehicles->labels}};
  return out;
}

OrderedJson ConditionJson(const Condition& c) {
  OrderedJson out{{"kind", c.kind}};
  if (c.seconds != 0) out["seconds"] = c.seconds;
  if (c.count != 0) out["count"] = c.count;
  if (c.line) out["line"] = LineJson(*c.line);
  if (!c.did.empty()) out["did"] = c.did;
  return out;
}

Labels LabelsFrom(const Json& value) {
  const Json& r = AsObject(value);
  Labels out;
  Get(r, "labels", out.labels);
  return out;
}

Objects ObjectsFrom(const Json& value) {
  const Json& r = AsObject(value);
  Objects out;
  if (const Json* p = Member(r, "people")) {
    const Json& pr = AsObject(*p);
    People people;
    Get(pr, "who", people.who);
    Get(pr, "groups", people.groups);
    out.people = std::move(people);
  }
  if (const Json* a = Member(r, "animals")) out.animals = LabelsFrom(*a);
  if (const Json* v = Member(r, "vehicles")) out.vehicles = LabelsFrom(*v);
  return out;
}

Condition ConditionFrom(const Json& value) {
  const Json& r = AsObject(value);
  Condition out;
  Get(r, "kind", out.kind);
  Get(r, "seconds", out.seconds);
  Get(r, "count", out.count);
  if (const Json* line = Member(r, "line")) {
    try {
      out.line = vision::geom::Line::FromJson(*line);
    } catch (const vision::geom::Error& e) {
      throw json::DecodeError("json: condition.line: " + e.Msg());
    }
  }
  Get(r, "did", out.did);
  return out;
}

Escalation EscalationFrom(const Json& value) {
  const Json& r = AsObject(value);
  Escalation out;
  Get(r, "after_minutes", out.after_minutes);
  Get(r, "accounts", out.accounts);
  return out;
}

}  // namespace

OrderedJson RuleScheduleJson(const RuleSchedule& schedule) {
  if (schedule.mode == "custom" && schedule.custom) return rules::ScheduleToJson(*schedule.custom);
  return schedule.mode.empty() ? std::string("closed") : schedule.mode;
}

RuleSchedule RuleScheduleFromJson(const Json& value) {
  if (value.is_string()) return RuleSchedule{.mode = value.get<std::string>(), .custom = std::nullopt};
  if (value.is_object()) return RuleSchedule{.mode = "custom", .custom = rules::ScheduleFromJson(value, false)};
  throw json::DecodeError("json: schedule is a mode or a schedule object");
}

OrderedJson WatchRuleJson(const WatchRule& rule) {
  OrderedJson out;
  out["id"] = rule.id;
  out["name"] = rule.name ? OrderedJson(*rule.name) : OrderedJson(nullptr);
  out["enabled"] = rule.enabled;
  out["objects"] = ObjectsJson(rule.objects);
  out["condition"] = ConditionJson(rule.condition);
  out["schedule"] = RuleScheduleJson(rule.schedule);
  out["actions"] = rules::ActionsToJson(rule.actions);
  out["repeat_seconds"] = rule.repeat_seconds;
  out["recipients"] = rule.recipients ? OrderedJson(*rule.recipients) : OrderedJson(nullptr);
  OrderedJson steps = OrderedJson::array();
  for (const auto& s : rule.escalate) steps.push_back({{"after_minutes", s.after_minutes}, {"accounts", s.accounts}});
  out["escalate"] = std::move(steps);
  return out;
}

WatchRule WatchRuleFromJson(const Json& value) {
  const Json& r = AsObject(value);
  WatchRule out;
  Get(r, "id", out.id);
  out.name = GetOptional<std::string>(r, "name");
  Get(r, "enabled", out.enabled);
  if (const Json* o = Member(r, "objects")) out.objects = ObjectsFrom(*o);
  if (const Json* c = Member(r, "condition")) out.condition = ConditionFrom(*c);
  if (const Json* s = Member(r, "schedule")) out.schedule = RuleScheduleFromJson(*s);
  if (const Json* a = Member(r, "actions")) out.actions = rules::ActionsFromJson(*a, false);
  Get(r, "repeat_seconds", out.repeat_seconds);
  out.recipients = GetOptional<std::vector<std::string>>(r, "recipients");
  if (const Json* e = Member(r, "escalate")) out.escalate = ListOf<Escalation>(*e, "escalate", EscalationFrom);
  return out;
}

}  // namespace tavrel::zones

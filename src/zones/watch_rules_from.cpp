// The checks of a sent rules list (zone_validate.h).
#include <algorithm>
#include <set>
#include <string>

#include "base/json.h"
#include "base/names.h"
#include "camid/camid.h"
#include "rules/rule_json.h"
#include "rules/schedule.h"
#include "vision/geom/error.h"
#include "zones/json_read.h"
#include "zones/zone_validate.h"

namespace tavrel::zones {
namespace {

using json::Json;

[[noreturn]] void Fail(const std::string& msg) { throw ZoneDefError(msg); }

constexpr size_t kMaxRuleGroups = 16;
constexpr size_t kMaxRecipients = 50;
constexpr size_t kMaxSteps = 3;
constexpr size_t kMaxStepAccounts = 20;

struct PeopleIn {
  std::optional<std::string> who;
  std::optional<std::vector<std::string>> groups;
};

struct ConditionIn {
  std::string kind;
  std::optional<int64_t> seconds, count;
  std::optional<Json> line;
  std::optional<std::string> did;
};

// A rule body as sent; absent and null are both none.
struct RuleIn {
  std::optional<std::string> id, name;
  std::optional<bool> enabled;
  bool has_objects = false;
  std::optional<PeopleIn> people;
  std::optional<std::optional<std::vector<std::string>>> animals, vehicles;  // outer: given; inner: labels
  std::optional<ConditionIn> condition;
  std::optional<Json> schedule;
  std::optional<std::vector<rules::Action>> actions;
  std::optional<int64_t> repeat_seconds;
  std::optional<std::vector<std::string>> recipients;
  std::optional<Json> escalate;
};

std::optional<std::vector<std::string>> LabelsIn(Json value) {
  json::ObjectReader r(std::move(value));
  auto labels = r.Optional<std::vector<std::string>>("labels");
  r.Finish();
  return labels;
}

RuleIn ReadRule(Json item) {
  json::ObjectReader r(std::move(item));
  RuleIn in;
  in.id = r.Optional<std::string>("id");
  in.name = r.Optional<std::string>("name");
  in.enabled = r.Optional<bool>("enabled");
  if (auto objects = r.Raw("objects")) {
    in.has_objects = true;
    json::ObjectReader o(std::move(*objects));
    if (auto people = o.Raw("people")) {
      json::ObjectReader p(std::move(*people));
      in.people = PeopleIn{p.Optional<std::string>("who"), p.Optional<std::vector<std::string>>("groups")};
      p.Finish();
    }
    if (auto animals = o.Raw("animals")) in.animals = LabelsIn(std::move(*animals));
    if (auto vehicles = o.Raw("vehicles")) in.vehicles = LabelsIn(std::move(*vehicles));
    o.Finish();
  }
  if (auto condition = r.Raw("condition")) {
    json::ObjectReader c(std::move(*condition));
    ConditionIn cond;
    Take(c, "kind", cond.kind);
    cond.seconds = c.Optional<int64_t>("seconds");
    cond.count = c.Optional<int64_t>("count");
    cond.line = c.Raw("line");
    cond.did = c.Optional<std::string>("did");
    c.Finish();
    in.condition = std::move(cond);
  }
  in.schedule = r.Raw("schedule");
  if (auto actions = r.Raw("actions")) in.actions = rules::ActionsFromJson(*actions, true);
  in.repeat_seconds = r.Optional<int64_t>("repeat_seconds");
  in.recipients = r.Optional<std::vector<std::string>>("recipients");
  in.escalate = r.Raw("escalate");
  r.Finish();
  return in;
}

bool Has(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// One rule, checked against the zone as built so far.
class RuleCheck {
 public:
  RuleCheck(std::string p, const ZoneDef& def, ZoneLookups& lookups) : p_(std::move(p)), def_(def), lookups_(lookups) {}

  void Objects(const RuleIn& in, WatchRule& rule) {
    if (!in.has_objects || (!in.people && !in.animals && !in.vehicles)) {
      Fail(p_ + ".objects needs people, animals or vehicles");
    }
    if (in.people) rule.objects.people = People(*in.people);
    if (in.animals)
      rule.objects.animals = LabelsOf(*in.animals, ".objects.animals.labels", kZoneAnimals, kZoneDefaultAnimals);
    if (in.vehicles)
      rule.objects.vehicles = LabelsOf(*in.vehicles, ".objects.vehicles.labels", kZoneVehicles, kZoneVehicles);
  }

  void Condition(const RuleIn& in, WatchRule& rule) {
    if (!in.condition) return;  // enter
    const ConditionIn& c = *in.condition;
    if ((c.seconds && c.kind != kPresent) || (c.count && c.kind != kCount) ||
        ((c.line || c.did) && c.kind != kLineKind)) {
      Fail(p_ + ".condition: seconds is for present, count for count, line and did for line");
    }
    zones::Condition& out = rule.condition;
    out.kind = c.kind;
    if (c.kind == kEnter || c.kind == kExit || c.kind == kOccupiedAtClose) return;
    if (c.kind == kPresent) {
      if (!c.seconds || *c.seconds < 5 || *c.seconds > 3600) Fail(p_ + ".condition.seconds must be 5 to 3600");
      out.seconds = *c.seconds;
    } else if (c.kind == kCount) {
      if (!c.count || *c.count < 2 || *c.count > 50) Fail(p_ + ".condition.count must be 2 to 50");
      out.count = *c.count;
    } else if (c.kind == kLineKind) {
      Line(c, out);
    } else {
      Fail(p_ + ".condition.kind is enter, exit, present, count, line or occupied_at_close");
    }
  }

  void Schedule(const RuleIn& in, WatchRule& rule) {
    if (!in.schedule) return;  // closed
    const std::string bad = p_ + ".schedule is closed, open, always or a schedule {windows, rrule, …}";
    const Json& s = *in.schedule;
    if (s.is_string()) {
      const auto mode = s.get<std::string>();
      if (mode != "closed" && mode != "open" && mode != "always") Fail(bad);
      rule.schedule.mode = mode;
      return;
    }
    if (!s.is_object()) Fail(bad);
    rules::Schedule custom;
    try {
      custom = rules::ScheduleFromJson(s, true);
    } catch (const json::DecodeError&) {
      Fail(bad);
    }
    try {
      rules::Compile(custom);
    } catch (const Error& e) {
      Fail(p_ + "." + TrimInvalid(e));
    }
    rule.schedule = RuleSchedule{.mode = "custom", .custom = std::move(custom)};
  }

  void Escalate(const RuleIn& in, WatchRule& rule) {
    if (!in.escalate) return;
    const Json& raw = *in.escalate;
    std::vector<Escalation> steps;
    auto step = [](const Json& v) {
      json::ObjectReader r(v);
      Escalation e;
      Take(r, "after_minutes", e.after_minutes);
      Take(r, "accounts", e.accounts);
      r.Finish();
      return e;
    };
    try {
      if (raw.is_object()) {
        steps.push_back(step(raw));
      } else {
        if (!raw.is_array()) throw json::DecodeError("json: escalate is not a list");
        for (const auto& item : raw) steps.push_back(step(item));
      }
    } catch (const json::DecodeError&) {
      Fail(p_ + ".escalate is {after_minutes, accounts} or a list of them");
    }
    if (steps.size() > kMaxSteps) Fail(p_ + ".escalate has at most 3 steps");
    int64_t last = 0;
    for (size_t k = 0; k < steps.size(); ++k) {
      const std::string at = p_ + ".escalate[" + std::to_string(k) + "]";
      if (steps[k].after_minutes <= last || steps[k].after_minutes > 1440) {
        Fail(at + ".after_minutes must be 1 to 1440, later than the step before");
      }
      last = steps[k].after_minutes;
      const auto& accounts = steps[k].accounts;
      if (accounts.empty() || accounts.size() > kMaxStepAccounts || !UniqueAccounts(accounts)) {
        Fail(at + ".accounts are 1 to 20 account ids (acc_…), each once");
      }
    }
    rule.escalate = std::move(steps);
  }

  const std::string& P() const { return p_; }

 private:
  zones::People People(const PeopleIn& in) {
    zones::People out;
    out.who = in.who.value_or("any");
    if (out.who != "any" && out.who != "known" && out.who != "unknown" && out.who != "groups") {
      Fail(p_ + ".objects.people.who is any, unknown, known or groups");
    }
    const std::vector<std::string> groups = in.groups.value_or(std::vector<std::string>{});
    if (out.who != "groups") {
      if (!groups.empty()) Fail(p_ + ".objects.people.groups is for who: groups");
      return out;
    }
    if (groups.empty() || groups.size() > kMaxRuleGroups) Fail(p_ + ".objects.people.groups names 1 to 16 groups");
    for (const auto& g : groups) {
      if (!g.starts_with("grp_") || !lookups_.HasGroup(g)) {
        Fail(p_ + ".objects.people.groups names a group the worker does not have");
      }
      if (Has(def_.exempt_groups, g))
        Fail(p_ + ".objects.people.groups names an exempt group: its members never alarm");
    }
    out.groups = groups;
    return out;
  }

  template <size_t N, size_t M>
  Labels LabelsOf(const std::optional<std::vector<std::string>>& labels, std::string_view name,
                  const std::array<std::string_view, N>& allowed, const std::array<std::string_view, M>& fallback) {
    CheckLabels(p_ + std::string(name), labels, allowed);
    if (labels) return Labels{*labels};
    return Labels{std::vector<std::string>(fallback.begin(), fallback.end())};
  }

  void Line(const ConditionIn& c, zones::Condition& out) {
    if (!c.line) Fail(p_ + ".condition.line is {a: [x, y], b: [x, y], direction: a_to_b | b_to_a | both}");
    vision::geom::Line line;
    try {
      line = vision::geom::Line::FromJson(*c.line);
    } catch (const vision::geom::Error&) {
      Fail(p_ + ".condition.line is {a: [x, y], b: [x, y], direction: a_to_b | b_to_a | both}");
    }
    try {
      line.Validate();
    } catch (const vision::geom::Error& e) {
      Fail(p_ + ".condition.line: " + e.Msg());
    }
    std::set<std::string> cameras;
    for (const auto& b : def_.did_zones) cameras.insert(b.did);
    std::string did;
    if (c.did) {
      auto [normal, ok] = camid::Normalize(*c.did);
      did = ok ? normal : *c.did;
    } else if (cameras.size() == 1) {
      did = def_.did_zones.front().did;
    }
    if (did.empty() || cameras.count(did) == 0) {
      Fail(p_ + ".condition.did must be one of the zone's cameras (needed with more than one)");
    }
    out.line = std::move(line);
    out.did = did;
  }

  std::string p_;
  const ZoneDef& def_;
  ZoneLookups& lookups_;
};

}  // namespace

std::vector<WatchRule> WatchRulesFrom(const Json& raw, const std::vector<WatchRule>* current, const ZoneDef& def,
                                      ZoneLookups& lookups) {
  std::vector<RuleIn> bodies;
  try {
    if (!raw.is_array()) throw json::DecodeError("json: rules is not a list");
    for (const auto& item : raw) bodies.push_back(ReadRule(item));
  } catch (const json::DecodeError&) {
    Fail("rules is a list of rules {objects, condition, schedule, actions, …}");
  }
  if (bodies.empty() || bodies.size() > kMaxWatchRules) {
    Fail("rules has 1 to 8 rules (null for the zone's own behaviour)");
  }
  std::vector<WatchRule> out;
  for (size_t i = 0; i < bodies.size(); ++i) {
    const RuleIn& in = bodies[i];
    RuleCheck check("rules[" + std::to_string(i) + "]", def, lookups);
    const std::string& p = check.P();
    WatchRule rule;
    rule.actions = {rules::Action{.kind = "notify"}};
    rule.repeat_seconds = def.repeat_seconds;
    const bool kept = in.id && current != nullptr &&
                      std::any_of(current->begin(), current->end(), [&](const WatchRule& r) { return r.id == *in.id; });
    rule.id = kept ? *in.id : NewZoneID(kWatchRulePrefix);
    if (std::any_of(out.begin(), out.end(), [&](const WatchRule& r) { return r.id == rule.id; })) {
      Fail(p + ".id repeats another rule's");
    }
    if (in.name && !base::ValidUserName(*in.name)) Fail(p + ".name must be 1 to 64 characters");
    rule.name = in.name;
    rule.enabled = in.enabled.value_or(true);
    check.Objects(in, rule);
    check.Condition(in, rule);
    check.Schedule(in, rule);
    if (rule.condition.kind == kOccupiedAtClose && rule.schedule.mode != "closed") {
      Fail(p + ": occupied_at_close runs as the zone closes: its schedule is closed");
    }
    if (in.actions) rule.actions = *in.actions;
    CheckActions(p + ".actions", rule.actions);
    if (in.repeat_seconds) {
      const int64_t r = *in.repeat_seconds;
      if (r != 0 && (r < 30 || r > 3600)) Fail(p + ".repeat_seconds must be 0 (once) or 30 to 3600");
      rule.repeat_seconds = r;
    }
    if (in.recipients) {
      if (in.recipients->size() > kMaxRecipients || !UniqueAccounts(*in.recipients)) {
        Fail(p + ".recipients are at most 50 account ids (acc_…), each once");
      }
      rule.recipients = in.recipients;
    }
    check.Escalate(in, rule);
    out.push_back(std::move(rule));
  }
  return out;
}

}  // namespace tavrel::zones

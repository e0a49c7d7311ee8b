#include "zones/zone_validate.h"

#include <algorithm>
#include <set>
#include <string>

#include "base/json.h"
#include "base/names.h"
#include "camid/camid.h"
#include "rules/errors.h"
#include "rules/schedule.h"
#include "rules/validate.h"
#include "vision/geom/error.h"

namespace tavrel::zones {
namespace {

using rules::Action;

constexpr std::array<std::string_view, 3> kZoneStates = {"open", "closed", "supervised"};
constexpr std::array<std::string_view, 5> kDutyMethods = {"manual", "gesture", "door", "presence", "zone"};

[[noreturn]] void Fail(const std::string& msg) { throw ZoneDefError(msg); }

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

bool InRange(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

// A field of the action besides kind (and, for zone_state, state and
// minutes) is set.
bool HasOtherFields(const Action& a, bool keep_state_minutes) {
  Action bare{.kind = a.kind};
  if (keep_state_minutes) {
    bare.state = a.state;
    bare.minutes = a.minutes;
  }
  return !(a == bare);
}

constexpr char kMsgLineForm[] = "did_zones line is [[x,y],[x,y]] with direction, or {a, b, direction}";

BindingLine ObjectLine(std::string_view text, std::string_view direction) {
  vision::geom::Line line;
  try {
    line = vision::geom::Line::Parse(text);
  } catch (const std::exception&) {
    Fail(kMsgLineForm);
  }
  if (!direction.empty()) Fail("did_zones: with a line {a, b, direction} the direction goes in the line");
  if (line.direction == vision::geom::kBoth) {
    Fail("did_zones line needs a direction: a_to_b or b_to_a, the crossing that goes in");
  }
  try {
    line.Validate();
  } catch (const vision::geom::Error& e) {
    Fail("did_zones line: " + e.Msg());
  }
  BindingLine out;
  out.pts = {line.a, line.b};
  out.side = line.direction == vision::geom::kAToB ? "right" : "left";
  out.line = std::move(line);
  return out;
}

BindingLine ListLine(std::string_view text, std::string_view direction) {
  rules::Rule probe;
  probe.trigger.kind = "line_crossed";
  probe.trigger.direction = std::string(direction);
  try {
    const json::Json list = json::Parse(text);
    if (!list.is_array()) Fail(kMsgLineForm);
    for (const auto& p : list) {
      if (!p.is_array() || p.size() != 2 || !p[0].is_number() || !p[1].is_number()) Fail(kMsgLineForm);
      probe.trigger.line.push_back({p[0].get<double>(), p[1].get<double>()});
    }
  } catch (const json::DecodeError&) {
    Fail(kMsgLineForm);
  }
  try {
    rules::Validate(probe);
  } catch (const Error& e) {
    Fail("did_zones line: " + TrimInvalid(e));
  }
  if (direction.empty()) Fail("did_zones line needs a direction: the side that is inside");
  BindingLine out;
  for (const auto& p : probe.trigger.line) out.pts.push_back({p[0], p[1]});
  out.side = std::string(direction);
  return out;
}

json::Json LineValue(const BindingLine& line) {
  if (line.line) {
    const auto& l = *line.line;
    return json::Json{{"a", {l.a.x, l.a.y}}, {"b", {l.b.x, l.b.y}}, {"direction", l.direction}};
  }
  json::Json list = json::Json::array();
  for (const auto& p : line.pts) list.push_back({p.x, p.y});
  return list;
}

void Bindings(const ZoneInput& in, ZoneDef& def, ZoneLookups& lookups) {
  if (!in.did_zones || in.did_zones->empty() || in.did_zones->size() > kMaxBindings) {
    Fail("did_zones must have 1 to 8 entries");
  }
  std::set<std::string> pairs;
  for (const BindingIn& b : *in.did_zones) {
    auto [did, ok] = camid::Normalize(b.did);
    if (!ok) Fail("did_zones holds a malformed did");
    if (!lookups.HasCamera(did)) Fail("did_zones names a camera the worker does not have");
    if (!ValidTrackZoneID(b.zone_id)) Fail("did_zones holds a malformed zone_id");
    if (lookups.TrackingZones(did).count(b.zone_id) == 0) {
      Fail("did_zones names a zone that is not in the camera's tracking settings");
    }
    if (!pairs.insert(did + "|" + b.zone_id).second) Fail("did_zones repeats a camera and zone");
    Binding out{.did = did, .zone_id = b.zone_id, .direction = b.direction};
    std::string text = b.line ? b.line->dump() : std::string();
    if (Trim(text) == "null") text.clear();
    if (!Trim(text).empty() || !b.direction.empty()) {
      BindingLine line = ParseBindingLine(text, b.direction);
      out.line = LineValue(line);
      out.pts = std::move(line.pts);
      out.side = std::move(line.side);
    }
    def.did_zones.push_back(std::move(out));
  }
}

void Windows(const ZoneInput& in, ZoneDef& def) {
  if (in.schedule) def.schedule = *in.schedule;
  const ZoneSchedule& s = def.schedule;
  if (s.open.size() > kMaxOpenWindows || s.exceptions.size() > kMaxExceptions) Fail("schedule has too many entries");
  for (const OpenWindow& w : s.open) {
    try {
      rules::Compile(rules::Schedule{.from = w.from, .to = w.to, .days = w.days});
    } catch (const Error&) {
      Fail("schedule.open: from and to are HH:MM, days 1 (Monday) to 7");
    }
  }
  std::set<std::string> dates;
  for (const DayException& e : s.exceptions) {
    if (!rules::ParseDate(e.date) || !dates.insert(e.date).second) {
      Fail("schedule.exceptions: dates are YYYY-MM-DD, each once");
    }
    if (!rules::OneOf(e.state, kZoneStates)) Fail("schedule.exceptions: state is open, closed or supervised");
  }
}

void Audience(const ZoneInput& in, ZoneDef& def, ZoneLookups& lookups) {
  if (in.exempt_groups) def.exempt_groups = *in.exempt_groups;
  if (def.exempt_groups.size() > kMaxExemptGroups) Fail("at most 16 exempt_groups");
  for (const auto& g : def.exempt_groups) {
    if (!g.starts_with("grp_") || !lookups.HasGroup(g)) Fail("exempt_groups names a group the worker does not have");
  }
  if (in.duty_point_ids) def.duty_point_ids = *in.duty_point_ids;
  if (def.duty_point_ids.size() > kMaxDutyPoints) Fail("at most 16 duty_point_ids");
  for (const auto& p : def.duty_point_ids) {
    if (!rules::ValidPointID(p)) Fail("duty_point_ids holds a malformed id");
    if (!lookups.HasPoint(p)) Fail("duty_point_ids names a check-in point the worker does not have");
  }
  if (in.duty_methods) def.duty_methods = *in.duty_methods;
  if (def.duty_methods.size() > kMaxDutyMethods) Fail("duty_methods has too many entries");
  for (const auto& m : def.duty_methods) {
    if (!rules::OneOf(m, kDutyMethods)) Fail("duty_methods must be manual, gesture, door, presence or zone");
  }
}

void Timings(const ZoneInput& in, ZoneDef& def) {
  def.duty_max_minutes = in.duty_max_minutes.value_or(def.duty_max_minutes);
  if (!InRange(def.duty_max_minutes, 15, 1440)) Fail("duty_max_minutes must be 15 to 1440");
  def.min_seconds = in.min_seconds.value_or(def.min_seconds);
  if (!InRange(def.min_seconds, 1, 60)) Fail("min_seconds must be 1 to 60");
  def.repeat_seconds = in.repeat_seconds.value_or(def.repeat_seconds);
  if (def.repeat_seconds != 0 && !InRange(def.repeat_seconds, 30, 3600)) {
    Fail("repeat_seconds must be 0 (once) or 30 to 3600");
  }
  const int64_t grace = in.recognition_grace_seconds.value_or(kDefaultGraceSeconds);
  if (!InRange(grace, 0, 10)) Fail("recognition_grace_seconds must be 0 to 10");
  def.recognition_grace_seconds = grace;
}

void CheckOne(const std::string& n, std::vector<Action>& actions, size_t i) {
  Action& a = actions[i];
  auto before = [&](std::string_view kind) {
    return std::any_of(actions.begin(), actions.begin() + static_cast<long>(i),
                       [&](const Action& b) { return b.kind == kind; });
  };
  if (a.kind == "pin") {
    if (HasOtherFields(a, false) || before("pin") || before("keep")) Fail(n + "pin takes no other field, once");
    return;
  }
  if (a.kind == "zone_state") {
    if (HasOtherFields(a, true) || before("zone_state")) Fail(n + "zone_state takes state and minutes, once");
    if (!rules::OneOf(a.state, kZoneStates)) Fail(n + "zone_state's state is open, closed or supervised");
    if (a.minutes == 0) a.minutes = 60;
    if (!InRange(a.minutes, 1, 1440)) Fail(n + "zone_state's minutes are 1 to 1440");
    return;
  }
  if (a.kind == "escalate") Fail(n + "a zone rule escalates by its escalate");
  static constexpr std::array<std::string_view, 6> kRuleKinds = {"notify",  "http_post", "sound",
                                                                 "speaker", "keep",      "state"};
  if (!rules::OneOf(a.kind, kRuleKinds)) {
    Fail(n + "actions are notify, http_post, sound, speaker, keep (pin), state (zone_state)");
  }
  if (a.kind == "notify" && (a.repeat_seconds != 0 || a.until_ack)) {
    Fail(n + "a zone rule repeats by its repeat_seconds until acknowledged");
  }
  if (a.kind == "state" && a.state.empty()) {
    Fail(n + "a zone's state action names a state (the state channel always hears of incidents)");
  }
  if (a.kind == "keep" && before("pin")) Fail(n + "pin takes no other field, once");
  try {
    rules::ValidateAction(a, false);
  } catch (const Error& e) {
    Fail(n + TrimInvalid(e));
  }
}

}  // namespace

std::string TrimInvalid(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return rules::ValidationMessage(*err);
  return e.what();
}

bool UniqueAccounts(const std::vector<std::string>& ids) {
  std::set<std::string_view> seen;
  return std::all_of(ids.begin(), ids.end(),
                     [&](const std::string& id) { return rules::ValidAccountID(id) && seen.insert(id).second; });
}

void CheckLabels(std::string_view name, const std::optional<std::vector<std::string>>& labels,
                 std::span<const std::string_view> allowed) {
  if (!labels) return;
  const std::string n(name);
  if (labels->empty() || labels->size() > allowed.size()) {
    Fail(n + " names 1 to " + std::to_string(allowed.size()) + " labels (leave labels out for the default)");
  }
  std::set<std::string_view> seen;
  for (const auto& label : *labels) {
    const bool known = std::find(allowed.begin(), allowed.end(), label) != allowed.end();
    if (!known || !seen.insert(label).second) {
      std::string list;
      for (auto a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
      Fail(n + " are " + list + ", each once");
    }
  }
}

void CheckActions(std::string_view name, std::vector<Action>& actions) {
  const std::string n = std::string(name) + ": ";
  if (actions.size() > rules::kMaxActions) Fail(n + "at most 8 actions");
  for (size_t i = 0; i < actions.size(); ++i) CheckOne(n, actions, i);
  try {
    rules::CheckActionList(actions, true);
  } catch (const Error& e) {
    Fail(n + TrimInvalid(e));
  }
}

BindingLine ParseBindingLine(std::string_view raw, std::string_view direction) {
  const std::string_view text = Trim(raw);
  if (text.starts_with('{')) return ObjectLine(text, direction);
  return ListLine(text, direction);
}

ZoneDef ZoneDefFrom(const ZoneDef* prior, const ZoneInput& in, ZoneLookups& lookups) {
  ZoneDef def;
  if (!in.name || !base::ValidUserName(*in.name)) Fail("name must be 1 to 64 characters");
  def.name = *in.name;
  def.enabled = in.enabled.value_or(true);
  Bindings(in, def, lookups);
  Windows(in, def);
  Audience(in, def, lookups);
  Timings(in, def);
  if (in.actions) def.actions = *in.actions;
  CheckActions("actions", def.actions);
  if (!in.rules && !in.rules_null) {
    if (prior != nullptr) def.rules = prior->rules;
    for (const WatchRule& rule : def.rules) {
      if (rule.condition.kind != kLineKind) continue;
      const bool bound = std::any_of(def.did_zones.begin(), def.did_zones.end(),
                                     [&](const Binding& b) { return b.did == rule.condition.did; });
      if (!bound) Fail("rules: a line rule's camera is no longer in did_zones");
    }
  } else if (in.rules) {
    def.rules = WatchRulesFrom(*in.rules, prior != nullptr ? &prior->rules : nullptr, def, lookups);
  }
  return def;
}

}  // namespace tavrel::zones

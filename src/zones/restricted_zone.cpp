#include "zones/restricted_zone.h"

#include <string>

#include "base/ids.h"
#include "rules/rule_json.h"
#include "zones/json_read.h"
#include "zones/zone_validate.h"

namespace tavrel::zones {
namespace {

using json::Json;
using json::OrderedJson;

OrderedJson ScheduleJson(const ZoneSchedule& s) {
  OrderedJson open = OrderedJson::array();
  for (const auto& w : s.open) {
    OrderedJson o = OrderedJson::object();
    if (!w.days.empty()) o["days"] = w.days;
    o["from"] = w.from;
    o["to"] = w.to;
    open.push_back(std::move(o));
  }
  // Members set one by one: an initializer list would copy every value.
  OrderedJson exceptions = OrderedJson::array();
  for (const auto& e : s.exceptions) {
    OrderedJson o = OrderedJson::object();
    o["date"] = e.date;
    o["state"] = e.state;
    exceptions.push_back(std::move(o));
  }
  OrderedJson out = OrderedJson::object();
  out["open"] = std::move(open);
  out["exceptions"] = std::move(exceptions);
  return out;
}

// The schedule of a body: unknown members refused.
ZoneSchedule ScheduleIn(Json value) {
  json::ObjectReader r(std::move(value));
  ZoneSchedule out;
  if (auto open = r.Raw("open")) {
    out.open = ListOf<OpenWindow>(std::move(*open), "schedule.open", [](Json&& item) {
      json::ObjectReader w(std::move(item));
      OpenWindow window;
      if (auto days = w.Raw("days")) window.days = IntList(*days, "days");
      Take(w, "from", window.from);
      Take(w, "to", window.to);
      w.Finish();
      return window;
    });
  }
  if (auto exceptions = r.Raw("exceptions")) {
    out.exceptions = ListOf<DayException>(std::move(*exceptions), "schedule.exceptions", [](Json&& item) {
      json::ObjectReader e(std::move(item));
      DayException ex;
      Take(e, "date", ex.date);
      Take(e, "state", ex.state);
      e.Finish();
      return ex;
    });
  }
  r.Finish();
  return out;
}

// The schedule of a stored definition, read in place.
ZoneSchedule StoredSchedule(const Json& value) {
  ZoneSchedule out;
  if (const Json* open = Member(value, "open")) {
    out.open = ListOf<OpenWindow>(*open, "schedule.open", [](const Json& w) {
      OpenWindow window;
      if (const Json* days = Member(w, "days")) window.days = IntList(*days, "days");
      Get(w, "from", window.from);
      Get(w, "to", window.to);
      return window;
    });
  }
  if (const Json* exceptions = Member(value, "exceptions")) {
    out.exceptions = ListOf<DayException>(*exceptions, "schedule.exceptions", [](const Json& e) {
      DayException ex;
      Get(e, "date", ex.date);
      Get(e, "state", ex.state);
      return ex;
    });
  }
  return out;
}

OrderedJson BindingJson(const Binding& b) {
  OrderedJson out{{"did", b.did}, {"zone_id", b.zone_id}};
  if (!b.line.is_null()) out["line"] = OrderedJson::parse(b.line.dump());
  if (!b.direction.empty()) out["direction"] = b.direction;
  return out;
}

}  // namespace

std::pair<std::vector<vision::geom::Point>, std::string> Binding::LineParts() const {
  if (!pts.empty() || !side.empty()) return {pts, side};
  if (line.is_null()) return {};
  try {
    BindingLine parsed = ParseBindingLine(line.dump(), direction);
    return {std::move(parsed.pts), std::move(parsed.side)};
  } catch (const Error&) {
    return {};
  }
}

ZoneDef ZoneDef::WithLines() const {
  ZoneDef out = *this;
  for (auto& b : out.did_zones) {
    b.pts.clear();
    b.side.clear();
    auto [pts, side] = b.LineParts();
    b.pts = std::move(pts);
    b.side = std::move(side);
  }
  return out;
}

ZoneInput ParseZoneInput(Json body) {
  ZoneInput in;
  in.rules_null = body.is_object() && body.contains("rules") && body["rules"].is_null();
  json::ObjectReader r(std::move(body));
  in.name = r.Optional<std::string>("name");
  in.enabled = r.Optional<bool>("enabled");
  if (auto list = r.Raw("did_zones")) {
    in.did_zones = ListOf<BindingIn>(std::move(*list), "did_zones", [](Json&& item) {
      json::ObjectReader b(std::move(item));
      BindingIn binding;
      Take(b, "did", binding.did);
      Take(b, "zone_id", binding.zone_id);
      binding.line = b.Raw("line");
      Take(b, "direction", binding.direction);
      b.Finish();
      return binding;
    });
  }
  if (auto s = r.Raw("schedule")) in.schedule = ScheduleIn(std::move(*s));
  in.exempt_groups = r.Optional<std::vector<std::string>>("exempt_groups");
  in.duty_point_ids = r.Optional<std::vector<std::string>>("duty_point_ids");
  in.duty_methods = r.Optional<std::vector<std::string>>("duty_methods");
  in.duty_max_minutes = r.Optional<int64_t>("duty_max_minutes");
  in.min_seconds = r.Optional<int64_t>("min_seconds");
  in.repeat_seconds = r.Optional<int64_t>("repeat_seconds");
  in.recognition_grace_seconds = r.Optional<int64_t>("recognition_grace_seconds");
  if (auto actions = r.Raw("actions")) in.actions = rules::ActionsFromJson(*actions, true);
  in.rules = r.Raw("rules");
  r.Finish();
  return in;
}

ZoneInput ParseZoneInput(std::string_view body) { return ParseZoneInput(json::Parse(body)); }

OrderedJson ZoneDefJson(const ZoneDef& def) {
  OrderedJson out;
  out["name"] = def.name;
  out["enabled"] = def.enabled;
  OrderedJson bindings = OrderedJson::array();
  for (const auto& b : def.did_zones) bindings.push_back(BindingJson(b));
  out["did_zones"] = std::move(bindings);
  out["schedule"] = ScheduleJson(def.schedule);
  out["exempt_groups"] = def.exempt_groups;
  out["duty_point_ids"] = def.duty_point_ids;
  out["duty_methods"] = def.duty_methods;
  out["duty_max_minutes"] = def.duty_max_minutes;
  out["min_seconds"] = def.min_seconds;
  out["repeat_seconds"] = def.repeat_seconds;
  if (def.recognition_grace_seconds) out["recognition_grace_seconds"] = *def.recognition_grace_seconds;
  out["actions"] = rules::ActionsToJson(def.actions);
  if (!def.rules.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& rule : def.rules) list.push_back(WatchRuleJson(rule));
    out["rules"] = std::move(list);
  }
  return out;
}

std::string ZoneDefText(const ZoneDef& def) { return json::Dump(ZoneDefJson(def)); }

ZoneDef ZoneDefFromJson(std::string_view text) {
  const Json j = json::Parse(text);
  const Json& r = AsObject(j);
  ZoneDef def;
  Get(r, "name", def.name);
  Get(r, "enabled", def.enabled);
  if (const Json* list = Member(r, "did_zones")) {
    def.did_zones = ListOf<Binding>(*list, "did_zones", [](const Json& b) {
      Binding binding;
      Get(b, "did", binding.did);
      Get(b, "zone_id", binding.zone_id);
      if (const Json* line = Member(b, "line")) binding.line = *line;
      Get(b, "direction", binding.direction);
      return binding;
    });
  }
  if (const Json* s = Member(r, "schedule")) def.schedule = StoredSchedule(*s);
  Get(r, "exempt_groups", def.exempt_groups);
  Get(r, "duty_point_ids", def.duty_point_ids);
  Get(r, "duty_methods", def.duty_methods);
  Get(r, "duty_max_minutes", def.duty_max_minutes);
  Get(r, "min_seconds", def.min_seconds);
  Get(r, "repeat_seconds", def.repeat_seconds);
  def.recognition_grace_seconds = GetOptional<int64_t>(r, "recognition_grace_seconds");
  def.actions.clear();
  if (const Json* a = Member(r, "actions")) def.actions = rules::ActionsFromJson(*a, false);
  if (const Json* list = Member(r, "rules")) def.rules = ListOf<WatchRule>(*list, "rules", WatchRuleFromJson);
  return def;
}

std::string NewZoneID(std::string_view prefix) { return base::NewId(prefix); }
bool ValidZoneID(std::string_view id) { return base::IsId(id, kZonePrefix); }
bool ValidIncidentID(std::string_view id) { return base::IsId(id, kIncidentPrefix); }

}  // namespace tavrel::zones

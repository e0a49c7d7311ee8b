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
  OrderedJson exceptions = OrderedJson::array();
  for (const auto& e : s.exceptions) exceptions.push_back({{"date", e.date}, {"state", e.state}});
  return OrderedJson{{"open", std::move(open)}, {"exceptions", std::move(exceptions)}};
}

// The schedule of a body (strict) or of a stored definition.
ZoneSchedule ScheduleFrom(const Json& value, bool strict) {
  json::ObjectReader r(value);
  ZoneSchedule out;
  if (auto open = r.Raw("open")) {
    out.open = ListOf<OpenWindow>(*open, "schedule.open", [&](const Json& item) {
      json::ObjectReader w(item);
      OpenWindow window;
      if (auto days = w.Raw("days")) window.days = IntList(*days, "days");
      Take(w, "from", window.from);
      Take(w, "to", window.to);
      if (strict) w.Finish();
      return window;
    });
  }
  if (auto exceptions = r.Raw("exceptions")) {
    out.exceptions = ListOf<DayException>(*exceptions, "schedule.exceptions", [&](const Json& item) {
      json::ObjectReader e(item);
      DayException ex;
      Take(e, "date", ex.date);
      Take(e, "state", ex.state);
      if (strict) e.Finish();
      return ex;
    });
  }
  if (strict) r.Finish();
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

ZoneInput ParseZoneInput(const Json& body) {
  ZoneInput in;
  in.rules_null = body.is_object() && body.contains("rules") && body["rules"].is_null();
  json::ObjectReader r(body);
  in.name = r.Optional<std::string>("name");
  in.enabled = r.Optional<bool>("enabled");
  if (auto list = r.Raw("did_zones")) {
    in.did_zones = ListOf<BindingIn>(*list, "did_zones", [](const Json& item) {
      json::ObjectReader b(item);
      BindingIn binding;
      Take(b, "did", binding.did);
      Take(b, "zone_id", binding.zone_id);
      binding.line = b.Raw("line");
      Take(b, "direction", binding.direction);
      b.Finish();
      return binding;
    });
  }
  if (auto s = r.Raw("schedule")) in.schedule = ScheduleFrom(*s, true);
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
  json::ObjectReader r(json::Parse(text));
  ZoneDef def;
  def.exempt_groups.clear();
  Take(r, "name", def.name);
  Take(r, "enabled", def.enabled);
  if (auto list = r.Raw("did_zones")) {
    def.did_zones = ListOf<Binding>(*list, "did_zones", [](const Json& item) {
      json::ObjectReader b(item);
      Binding binding;
      Take(b, "did", binding.did);
      Take(b, "zone_id", binding.zone_id);
      if (auto line = b.Raw("line")) binding.line = std::move(*line);
      Take(b, "direction", binding.direction);
      return binding;
    });
  }
  if (auto s = r.Raw("schedule")) def.schedule = ScheduleFrom(*s, false);
  Take(r, "exempt_groups", def.exempt_groups);
  Take(r, "duty_point_ids", def.duty_point_ids);
  Take(r, "duty_methods", def.duty_methods);
  Take(r, "duty_max_minutes", def.duty_max_minutes);
  Take(r, "min_seconds", def.min_seconds);
  Take(r, "repeat_seconds", def.repeat_seconds);
  def.recognition_grace_seconds = r.Optional<int64_t>("recognition_grace_seconds");
  def.actions.clear();
  if (auto a = r.Raw("actions")) def.actions = rules::ActionsFromJson(*a, false);
  if (auto list = r.Raw("rules")) def.rules = ListOf<WatchRule>(*list, "rules", WatchRuleFromJson);
  return def;
}

std::string NewZoneID(std::string_view prefix) { return base::NewId(prefix); }
bool ValidZoneID(std::string_view id) { return base::IsId(id, kZonePrefix); }
bool ValidIncidentID(std::string_view id) { return base::IsId(id, kIncidentPrefix); }

}  // namespace tavrel::zones

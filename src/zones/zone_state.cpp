#include "zones/zone_state.h"

#include <algorithm>

#include "rules/schedule.h"
#include "zones/json_read.h"

namespace tavrel::zones {
namespace {

using json::Json;
using json::OrderedJson;

Override OverrideFrom(const Json& value) {
  json::ObjectReader r(value);
  Override o;
  Take(r, "state", o.state);
  Take(r, "until_ms", o.until_ms);
  Take(r, "at_ms", o.at_ms);
  if (auto by = r.Raw("by")) o.by = ActorFromJson(*by);
  return o;
}

Duty DutyFrom(const Json& value) {
  json::ObjectReader r(value);
  Duty d;
  Take(r, "person_id", d.person_id);
  Take(r, "point_id", d.point_id);
  Take(r, "checkin_id", d.checkin_id);
  Take(r, "since_ms", d.since_ms);
  Take(r, "until_ms", d.until_ms);
  return d;
}

}  // namespace

Actor ActorFromJson(const Json& value) {
  if (!value.is_object()) throw json::DecodeError("json: by is not an object");
  Actor out;
  for (const auto& [key, v] : value.items()) out[key] = json::AsString(v, key);
  return out;
}

std::string RuntimeText(const Runtime& rt) {
  OrderedJson out = OrderedJson::object();
  if (rt.override) {
    const Override& o = *rt.override;
    OrderedJson j{{"state", o.state}};
    if (o.until_ms != 0) j["until_ms"] = o.until_ms;
    j["at_ms"] = o.at_ms;
    j["by"] = o.by;
    out["override"] = std::move(j);
  }
  if (!rt.duty.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const Duty& d : rt.duty) {
      list.push_back({{"person_id", d.person_id},
                      {"point_id", d.point_id},
                      {"checkin_id", d.checkin_id},
                      {"since_ms", d.since_ms},
                      {"until_ms", d.until_ms}});
    }
    out["duty"] = std::move(list);
  }
  return json::Dump(out);
}

Runtime DecodeRuntime(std::string_view text, bool* ok) {
  Runtime rt;
  bool all = true;
  try {
    const Json j = json::Parse(text);
    if (!j.is_object()) throw json::DecodeError("json: runtime is not an object");
    if (auto it = j.find("override"); it != j.end() && !it->is_null()) {
      try {
        rt.override = OverrideFrom(*it);
      } catch (const json::DecodeError&) {
        all = false;
      }
    }
    if (auto it = j.find("duty"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) all = false;
      for (const auto& item : it->is_array() ? *it : Json::array()) {
        try {
          rt.duty.push_back(DutyFrom(item));
        } catch (const json::DecodeError&) {
          all = false;
        }
      }
    }
  } catch (const json::DecodeError&) {
    all = false;
  }
  if (ok != nullptr) *ok = all;
  return rt;
}

StateSource ScheduleState(const ZoneSchedule& schedule, int64_t at_ms, const base::Zone& tz) {
  const int64_t day = tz.At(at_ms).day;
  for (const DayException& e : schedule.exceptions) {
    if (rules::ParseDate(e.date) == day) return {e.state, std::string(kSourceException)};
  }
  for (const OpenWindow& w : schedule.open) {
    if (rules::Contains(rules::Schedule{.from = w.from, .to = w.to, .days = w.days}, at_ms, tz)) {
      return {std::string(kStateOpen), std::string(kSourceSchedule)};
    }
  }
  return {std::string(kStateClosed), std::string(kSourceSchedule)};
}

ZoneState ZoneStateAt(const std::optional<Override>& manual, const std::vector<Duty>& duty, int64_t now_ms,
                      const base::Zone& tz, const ZoneDef& def) {
  ZoneState out;
  if (manual && (manual->until_ms == 0 || now_ms < manual->until_ms)) {
    out = ZoneState{manual->state, std::string(kSourceManual), manual->until_ms};
  } else {
    StateSource s = ScheduleState(def.schedule, now_ms, tz);
    out = ZoneState{std::move(s.state), std::move(s.source), 0};
  }
  if (out.state != kStateClosed) return out;
  for (const Duty& d : duty) {
    if (d.since_ms <= now_ms && now_ms < d.until_ms) {
      out.state = kStateSupervised;
      out.source = kSourceDuty;
      out.until_ms = std::max(out.until_ms, d.until_ms);
    }
  }
  return out;
}

}  // namespace tavrel::zones

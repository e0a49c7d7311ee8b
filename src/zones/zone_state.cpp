#include "zones/zone_state.h"

#include <algorithm>

#include "rules/schedule.h"
#include "zones/record_fields.h"

namespace tavrel::zones {

template <class T, class V>
void Fields(T& o, V& v) requires Is<T, Override> {
  v.Always("state", o.state);
  v("until_ms", o.until_ms);
  v.Always("at_ms", o.at_ms);
  v.Always("by", o.by);
}

template <class T, class V>
void Fields(T& d, V& v) requires Is<T, Duty> {
  v.Always("person_id", d.person_id);
  v.Always("point_id", d.point_id);
  v.Always("checkin_id", d.checkin_id);
  v.Always("since_ms", d.since_ms);
  v.Always("until_ms", d.until_ms);
}

template <class T, class V>
void Fields(T& rt, V& v) requires Is<T, Runtime> {
  v("override", rt.override);
  v("duty", rt.duty);
}

Actor ActorFromJson(const json::Json& value) {
  Actor out;
  record_json::Read(value, out, "by");
  return out;
}

std::string RuntimeText(const Runtime& rt) { return json::Dump(WriteRecord(rt)); }

Runtime DecodeRuntime(std::string_view text, bool* ok) {
  Runtime rt;
  bool all = true;
  // Each part on its own: what decodes is kept.
  auto part = [&](auto&& read) {
    try {
      read();
    } catch (const json::DecodeError&) {
      all = false;
    }
  };
  part([&] {
    const json::Json j = json::Parse(text);
    if (const json::Json* o = Member(j, "override")) part([&] { rt.override = ReadRecord<Override>(*o); });
    if (const json::Json* duty = Member(j, "duty")) {
      if (!duty->is_array()) throw json::DecodeError("json: duty is not a list");
      for (const auto& item : *duty) part([&] { rt.duty.push_back(ReadRecord<Duty>(item)); });
    }
  });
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

#include "worker/stats/stats_report.h"

#include <algorithm>
#include <array>
#include <map>

#include "checkin/days.h"
#include "httpserver/reply.h"
#include "store/read_memo.h"
#include "worker/media/picture_reply.h"
#include "worker/shares/grantview.h"
#include "worker/stats/stats_query.h"

namespace tavrel::worker {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

struct Totals {
  int64_t events = 0, known = 0, unknown = 0, unknown_people = 0, several_people = 0, people = 0, vehicles = 0,
          animals = 0, locks = 0, zones = 0, alarms = 0, offline = 0, night = 0, cameras = 0;

  void Add(const store::KindCount& k) {
    events += k.events;
    known += k.with_known;
    unknown += k.with_unknown;
    unknown_people += k.unknown_people;
    several_people += k.several;
    vehicles += k.vehicle;
    animals += k.animal;
    night += k.night;
    if (k.kind.starts_with("lock_") || k.kind == "camera_moved") {
      locks += k.events;
    } else if (k.kind == "zone_entered") {
      zones += k.events;
    } else if (k.kind == "smoke_alarm" || k.kind == "co_alarm") {
      alarms += k.events;
    } else if (k.kind == "camera_offline") {
      offline += k.events;
    }
  }

  json::Json Json() const {
    return {{"events", events},
            {"known", known},
            {"unknown", unknown},
            {"unknown_people", unknown_people},
            {"several_people", several_people},
            {"people", people},
            {"vehicles", vehicles},
            {"animals", animals},
            {"locks", locks},
            {"zones", zones},
            {"alarms", alarms},
            {"offline", offline},
            {"night", night},
            {"cameras", cameras}};
  }
};

struct CamAgg {
  int64_t events = 0, prev = 0;
  std::map<std::string, int64_t> kinds;
};

struct DayAgg {
  int64_t events = 0;
  std::map<std::string, int64_t> counts;
};

// What the caller may see.
struct Sight {
  std::vector<std::string> scope;  // the store's cameras; empty: every camera
  bool owner = true;
  bool names = true;
  bool alerts = true;
};

// The report's windows as store scopes.
struct Scopes {
  store::StatsScope current, previous, previous_days;
};

// The known people of the current and the comparison window.
struct PeopleRows {
  std::vector<store::PersonCount> now, before;
};

// The store's counts of a scope, kept between reports while the database
// is unchanged.
struct Counter {
  store::Store& s;
  store::ReadMemo& memo;

  template <class Read>
  auto operator()(std::string_view what, const store::StatsScope& sc, Read read) const {
    using T = decltype(read(s, sc));
    store::MemoKey key(what);
    key.Add(sc.from_ms).Add(sc.to_ms).Add(static_cast<int64_t>(sc.dids.size()));
    for (const std::string& did : sc.dids) key.Add(did);
    for (const store::ZoneShift& z : sc.shifts) key.Add(z.from_ms).Add(z.offset_ms);
    return memo.Get<T>(s, key.text(), [&] { return read(s, sc); });
  }
};

json::Json OrNull(bool present, json::Json value) { return present ? std::move(value) : json::Json(nullptr); }

// The day number's date, "YYYY-MM-DD".
std::string DateOf(int64_t day) { return checkin::Day(day * checkin::kDayMs, base::Zone()); }

// totals, previous_totals, by_kind and by_camera; the totals kept for the
// people block.
Totals AddGroups(json::Json& out, const Counter& count, const Scopes& sc, const PeopleRows& people,
                 const StatsReportOptions& o) {
  Totals now, before;
  std::map<std::string, std::pair<int64_t, int64_t>> kinds;
  std::map<std::string, CamAgg> cams;
  // Held here: a count the memo did not keep lives as long as its pointer.
  const auto current = count("groups", sc.current, store::StatsGroups);
  const auto previous = count("groups", sc.previous, store::StatsGroups);
  for (const auto& k : *current) {
    now.Add(k);
    kinds[k.kind].first += k.events;
    CamAgg& c = cams[k.did];
    c.events += k.events;
    c.kinds[k.kind] += k.events;
  }
  for (const auto& k : *previous) {
    before.Add(k);
    kinds[k.kind].second += k.events;
    cams[k.did].prev += k.events;
  }
  now.people = static_cast<int64_t>(people.now.size());
  before.people = static_cast<int64_t>(people.before.size());
  for (const auto& [did, c] : cams) {
    now.cameras += c.events > 0;
    before.cameras += c.prev > 0;
  }
  out["totals"] = now.Json();
  out["previous_totals"] = before.Json();

  std::vector<json::Json> by_kind;
  for (const auto& [kind, n] : kinds) by_kind.push_back({{"kind", kind}, {"events", n.first}, {"previous", n.second}});
  // Stable over the map's order: equal counts stay in kind order.
  std::stable_sort(by_kind.begin(), by_kind.end(),
                   [](const json::Json& a, const json::Json& b) { return a["events"] > b["events"]; });
  out["by_kind"] = std::move(by_kind);

  std::vector<json::Json> by_camera;
  for (const auto& [did, c] : cams) {
    by_camera.push_back({{"did", did},
                         {"name", o.camera_name ? o.camera_name(did) : ""},
                         {"events", c.events},
                         {"previous", c.prev},
                         {"kinds", c.kinds.empty() ? json::Json::object() : json::Json(c.kinds)}});
  }
  std::stable_sort(by_camera.begin(), by_camera.end(),
                   [](const json::Json& a, const json::Json& b) { return a["events"] > b["events"]; });
  out["by_camera"] = std::move(by_camera);
  return now;
}

void AddPeople(json::Json& out, const PeopleRows& rows, const Totals& now, const Sight& sight,
               const StatsReportOptions& o) {
  json::Json people = {{"known_events", now.known},
                       {"unknown_events", now.unknown},
                       {"unknown_people", now.unknown_people},
                       {"several_people_events", now.several_people},
                       {"names", sight.names},
                       {"by_person", json::Json::array()}};
  if (sight.names) {
    std::map<std::string, int64_t> before;
    for (const auto& p : rows.before) before[p.person_id] = p.events;
    for (const auto& p : rows.now) {
      const std::string name = o.checkins.person_name ? o.checkins.person_name(p.person_id) : "";
      if (name.empty()) continue;
      const auto it = before.find(p.person_id);
      people["by_person"].push_back({{"person_id", p.person_id},
                                     {"name", name},
                                     {"events", p.events},
                                     {"previous", it == before.end() ? 0 : it->second},
                                     {"last_ms", p.last_ms}});
    }
  }
  out["people"] = std::move(people);
}

void AddDays(json::Json& out, const Counter& count, const Scopes& sc, const base::Zone& zone) {
  const int64_t first = zone.At(sc.current.from_ms).day, last = zone.At(sc.current.to_ms).day;
  const int64_t base = zone.At(sc.previous_days.from_ms).day;
  std::map<int64_t, DayAgg> now;
  const auto current = count("days", sc.current, store::StatsDays);
  const auto previous = count("days", sc.previous_days, store::StatsDays);
  for (const auto& d : *current) {
    DayAgg& a = now[d.day];
    a.events += d.events;
    a.counts[d.kind] += d.events;
  }
  std::map<int64_t, int64_t> before;  // by offset from the comparison's first day
  for (const auto& d : *previous) before[d.day - base] += d.events;

  json::Json days = json::Json::array();
  json::Json busiest = nullptr;
  int64_t most = 0;
  for (int64_t d = first; d <= last; ++d) {
    const auto it = now.find(d);
    const auto prev = before.find(d - first);
    const bool has = it != now.end();
    json::Json day = {{"date", DateOf(d)},
                      {"start_ms", zone.Instant(d, 0)},
                      {"events", has ? it->second.events : 0},
                      {"previous", prev == before.end() ? 0 : prev->second},
                      {"counts", has ? json::Json(it->second.counts) : json::Json::object()}};
    // The first of the days with the most events.
    if (has && (busiest.is_null() || it->second.events > most)) {
      most = it->second.events;
      busiest = {{"date", day["date"]}, {"start_ms", day["start_ms"]}, {"events", most}};
    }
    days.push_back(std::move(day));
  }
  out["days"] = std::move(days);
  out["busiest_day"] = std::move(busiest);
}

void AddHours(json::Json& out, const Counter& count, const Scopes& sc) {
  std::array<std::array<int64_t, 24>, 7> grid{};
  const auto hours = count("hours", sc.current, store::StatsHours);
  for (const auto& h : *hours) {
    if (h.weekday < 0 || h.weekday > 6 || h.hour < 0 || h.hour > 23) continue;
    grid[h.weekday][h.hour] += h.events;
  }
  json::Json slot = nullptr;
  int64_t best = 0;
  std::array<int64_t, 24> by_hour{};
  for (int day = 0; day < 7; ++day) {
    for (int hour = 0; hour < 24; ++hour) {
      by_hour[hour] += grid[day][hour];
      if (grid[day][hour] > best) {
        best = grid[day][hour];
        slot = {{"weekday", day}, {"hour", hour}, {"events", best}};
      }
    }
  }
  const auto top = std::max_element(by_hour.begin(), by_hour.end());  // the first of the highest
  out["week_hours"] = grid;
  out["busiest_slot"] = std::move(slot);
  out["busiest_hour"] = OrNull(*top >= 1, {{"hour", top - by_hour.begin()}, {"events", *top}});
}

json::Json IncidentBlock(const Counter& count, const Scopes& sc, const std::string& kind) {
  const auto read = [&](store::Store& s, const store::StatsScope& scope) {
    return store::StatsIncidents(s, scope, kind);
  };
  const auto kept_now = count("incidents " + kind, sc.current, read);
  const auto kept_before = count("incidents " + kind, sc.previous, read);
  const store::IncidentStats &now = *kept_now, &before = *kept_before;
  json::Json block = {{"incidents", now.count},
                      {"previous", before.count},
                      {"open", now.open},
                      {"acked", now.acked},
                      {"median_ack_ms", OrNull(now.median_ack_ms >= 0, now.median_ack_ms)}};
  if (kind == "lock") {
    block["confirmed"] = now.confirmed;
    block["false_alarm"] = now.false_alarm;
    json::Json severity = json::Json::object();
    for (const auto& [level, n] : now.by_severity) severity[std::to_string(level)] = n;
    block["by_severity"] = std::move(severity);
  }
  return block;
}

}  // namespace

StatsWindows WindowsOf(int64_t from_ms, int64_t to_ms, int64_t now_ms) {
  const int64_t span = to_ms - from_ms;
  return {std::max<int64_t>(from_ms - span - 1, 1), std::min(std::max(now_ms, from_ms), to_ms) - span - 1};
}

std::vector<store::ZoneShift> ReportShifts(const base::Zone& zone, int64_t from_ms, int64_t to_ms) {
  std::vector<store::ZoneShift> shifts = store::ZoneShifts(zone.Name(), from_ms, to_ms);
  // Over 366 days real zones change a few times; the cap bounds the
  // statement for a database that would list more.
  if (shifts.size() > kMaxZoneShifts) shifts.resize(kMaxZoneShifts);
  return shifts;
}

StatsReport::StatsReport(StatsReportOptions options) : o_(std::move(options)) {}

void StatsReport::BindRoutes(RouteBindings& b) { b.Bind("GET", "/v1/stats", this, &StatsReport::HandleStats); }

void StatsReport::HandleStats(ResponseWriter& w, Request& r) {
  StatsQuery q;
  if (const std::string why = CheckStatsQuery(StrictQuery(r.query), q); !why.empty()) {
    return httpserver::WriteError(w, 422, "invalid_request", why);
  }
  Sight sight{.scope = q.cameras};
  if (const Caller* viewer = ViewerOf(r)) {
    if (!viewer->view || !viewer->view->Has("playback")) {
      return httpserver::WriteError(w, 403, "forbidden", "this share does not include events");
    }
    const std::vector<std::string>& granted = viewer->cameras;
    const auto shared = [&](const std::string& did) {
      return std::find(granted.begin(), granted.end(), did) != granted.end();
    };
    if (q.cameras.empty()) {
      sight.scope = granted;
    } else {
      std::erase_if(sight.scope, [&](const std::string& did) { return !shared(did); });
    }
    // An empty list is every camera to the store: a viewer left with none
    // gets a camera that matches no row.
    if (sight.scope.empty()) sight.scope = {kNoCamera};
    sight.owner = false;
    sight.names = viewer->view->Has("names");
    sight.alerts = viewer->view->Has("alerts");
  }
  const base::Zone zone = q.zone.value_or(o_.zone);
  const StatsWindows win = WindowsOf(q.from_ms, q.to_ms, o_.clock->NowMs());
  json::Json out = {
      {"from_ms", q.from_ms},
      {"to_ms", q.to_ms},
      {"tz", q.zone ? q.zone_name : o_.zone_name},
      {"previous", {{"from_ms", win.previous_from_ms}, {"to_ms", q.from_ms - 1}, {"totals_to_ms", win.totals_to_ms}}},
      {"checkins", nullptr},
      {"alerts", nullptr}};
  try {
    const auto shifts = ReportShifts(zone, win.previous_from_ms, q.to_ms);
    const Scopes sc{{sight.scope, q.from_ms, q.to_ms, shifts},
                    {sight.scope, win.previous_from_ms, win.totals_to_ms, shifts},
                    {sight.scope, win.previous_from_ms, q.from_ms - 1, shifts}};
    const Counter count{*o_.store, memo_};
    const PeopleRows people{*count("people", sc.current, store::StatsPeople),
                            *count("people", sc.previous, store::StatsPeople)};
    const Totals now = AddGroups(out, count, sc, people, o_);
    AddPeople(out, people, now, sight, o_);
    AddDays(out, count, sc, zone);
    AddHours(out, count, sc);
    if (sight.owner) {
      const int64_t span = q.to_ms - q.from_ms;
      out["checkins"] =
          CheckinStats(*o_.store, o_.checkins,
                       {q.from_ms, q.to_ms, q.from_ms - span - 1, win.totals_to_ms, q.cameras, zone}, &memo_);
    }
    if (sight.alerts) {
      json::Json alerts = {{"lock", IncidentBlock(count, sc, "lock")}, {"zone", IncidentBlock(count, sc, "zone")}};
      if (sight.owner) {
        alerts["pushes"] = *count("pushes", sc.current, store::StatsPushes);
        alerts["previous_pushes"] = *count("pushes", sc.previous, store::StatsPushes);
      }
      out["alerts"] = std::move(alerts);
    }
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "stats", e);
  }
  httpserver::WriteJson(w, 200, out);
}

}  // namespace tavrel::worker

#include "worker/stats/checkin_stats.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include "base/text_map.h"
#include "checkin/days.h"
#include "store/read_memo.h"

namespace tavrel::worker {
namespace {

struct KindCounts {
  int64_t in = 0, out = 0, seen = 0;

  void Add(std::string_view kind) {
    if (kind == "in") {
      ++in;
    } else if (kind == "out") {
      ++out;
    } else {
      ++seen;
    }
  }
  int64_t Sum() const { return in + out + seen; }
  void Into(json::Json& j) const {
    j["in"] = in;
    j["out"] = out;
    j["seen"] = seen;
    j["count"] = Sum();
  }
};

struct PersonAgg {
  std::vector<checkin::Entry> entries;
  // The latest in the range: only the fields the person's entry reads.
  store::Checkin latest;
  bool in_range = false;
};

// One person's figures over the range's days, latest day first.
struct PersonDays {
  store::Checkin latest;
  std::vector<checkin::DayStat> days;
  int64_t count = 0, present_ms = 0;
};

// What the block reads from the store; the names are added per reply.
struct CheckinCounts {
  int64_t previous = 0;
  KindCounts total;
  std::map<int64_t, KindCounts> per_day;  // by local day number
  base::TextMap<KindCounts> per_point;
  std::vector<PersonDays> people;  // in person-key order
};

json::Json MsOrNull(int64_t ms) { return ms == 0 ? json::Json(nullptr) : json::Json(ms); }

// The points that watch any of the cameras; none means no filter.
std::optional<std::vector<std::string>> PointFilter(const std::vector<checkin::Point>& points,
                                                    const std::vector<std::string>& cameras) {
  if (cameras.empty()) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& p : points) {
    if (std::any_of(cameras.begin(), cameras.end(), [&](const std::string& did) { return p.OnCamera(did); })) {
      ids.push_back(p.id);
    }
  }
  return ids;
}

json::Json PointCameras(const checkin::Point& p) {
  if (p.TwoCamera()) return json::Json::array({p.outside_did, p.inside_did});
  if (!p.cameras.empty()) return p.cameras;
  return json::Json::array({p.did});
}

// The day before the range took part so that a pair begun there is
// matched; only the range's days are kept.
PersonDays DaysOf(const PersonAgg& agg, const CheckinStatsRange& r, const std::string& first_day,
                  const std::string& last_day) {
  PersonDays out{.latest = agg.latest};
  const auto stats = checkin::Aggregate(agg.entries, r.zone);
  for (auto it = stats.rbegin(); it != stats.rend(); ++it) {
    const checkin::DayStat& d = it->second;
    if (d.day < first_day || d.day > last_day) continue;
    out.days.push_back(d);
    out.count += d.count;
    out.present_ms += d.present_ms;
  }
  return out;
}

json::Json PersonEntry(const PersonDays& p, const CheckinStatsSources& src) {
  json::Json person = {{"person_id", nullptr}, {"name", ""}};
  const store::Checkin& c = p.latest;
  if (!c.person_id.empty()) {
    person["person_id"] = c.person_id;
    person["name"] = src.person_name ? src.person_name(c.person_id) : "";
  }
  if (person["name"].get_ref<const std::string&>().empty() && src.stored_name) person["name"] = src.stored_name(c);

  json::Json days = json::Json::array();
  for (const checkin::DayStat& d : p.days) {
    days.push_back({{"date", d.day},
                    {"first_in_ms", MsOrNull(d.first_in_ms)},
                    {"last_out_ms", MsOrNull(d.last_out_ms)},
                    {"present_ms", d.present_ms},
                    {"complete", d.complete},
                    {"count", d.count}});
  }
  person["count"] = p.count;
  person["days_present"] = days.size();
  person["present_ms"] = p.present_ms;
  person["days"] = std::move(days);
  return person;
}

CheckinCounts ReadCounts(store::Store& s, const std::optional<std::vector<std::string>>& filter,
                         const CheckinStatsRange& r) {
  store::CheckinFilter f;
  f.from_ms = std::max<int64_t>(r.from_ms - checkin::kDayMs, 1);
  f.to_ms = r.to_ms;
  f.point_ids = filter;
  f.ascending = true;
  f.limit = kMaxStatsCheckins;

  CheckinCounts out;
  // The store reads a "to" of 0 or less as no end: a comparison window that
  // ends before it starts (a range near 1970) counts nothing.
  const int64_t previous_from = std::max<int64_t>(r.previous_from_ms, 1);
  if (r.previous_to_ms >= previous_from) {
    store::CheckinFilter p;
    p.from_ms = previous_from;
    p.to_ms = r.previous_to_ms;
    p.point_ids = filter;
    out.previous = store::CountCheckins(s, p);
  }

  base::TextMap<PersonAgg> people;
  // Read in place: a year holds up to kMaxStatsCheckins rows, and only the
  // latest of each person is kept whole.
  store::VisitCheckins(s, f, [&](const store::CheckinView& c) {
    PersonAgg& agg = base::Slot(people, c.person_key);
    agg.entries.push_back({c.at_ms, std::string(c.kind)});
    if (c.at_ms < r.from_ms) return;
    agg.in_range = true;
    agg.latest.id = c.id;
    agg.latest.person_id = c.person_id;
    agg.latest.person_key = c.person_key;
    agg.latest.person_name = c.person_name;
    out.per_day[r.zone.At(c.at_ms).day].Add(c.kind);
    base::Slot(out.per_point, c.point_id).Add(c.kind);
    out.total.Add(c.kind);
  });

  const std::string first_day = checkin::Day(r.from_ms, r.zone), last_day = checkin::Day(r.to_ms, r.zone);
  for (const auto& [key, agg] : people) {
    if (agg.in_range) out.people.push_back(DaysOf(agg, r, first_day, last_day));
  }
  return out;
}

// The key of what ReadCounts reads.
std::string CountsKey(const std::optional<std::vector<std::string>>& filter, const CheckinStatsRange& r) {
  store::MemoKey key("checkins");
  key.Add(r.from_ms).Add(r.to_ms).Add(r.previous_from_ms).Add(r.previous_to_ms).Add(r.zone.Name());
  key.Add(filter ? static_cast<int64_t>(filter->size()) : -1);
  if (filter) {
    for (const std::string& id : *filter) key.Add(id);
  }
  return key.text();
}

}  // namespace

json::Json CheckinStats(store::Store& s, const CheckinStatsSources& src, const CheckinStatsRange& r,
                        store::ReadMemo* memo) {
  const std::vector<checkin::Point> points = src.points ? src.points() : std::vector<checkin::Point>{};
  std::map<std::string, const checkin::Point*> by_id;
  for (const auto& p : points) by_id.emplace(p.id, &p);
  const auto filter = PointFilter(points, r.cameras);
  const auto read = [&] { return ReadCounts(s, filter, r); };
  const std::shared_ptr<const CheckinCounts> counts =
      memo ? memo->Get<CheckinCounts>(s, CountsKey(filter, r), read) : std::make_shared<const CheckinCounts>(read());
  const CheckinCounts& n = *counts;

  json::Json out = {{"total", n.total.Sum()},
                    {"previous", n.previous},
                    {"in", n.total.in},
                    {"out", n.total.out},
                    {"seen", n.total.seen}};
  json::Json days = json::Json::array();
  const std::string first_day = checkin::Day(r.from_ms, r.zone), last_day = checkin::Day(r.to_ms, r.zone);
  std::string day = first_day;
  const int64_t first_number = r.zone.At(r.from_ms).day;
  for (int i = 0; i < kMaxStatsDays && day <= last_day; ++i, day = checkin::AddDays(day, 1)) {
    json::Json d = {{"date", day}, {"start_ms", checkin::Clock(day, 0, r.zone).value_or(0)}};
    const auto it = n.per_day.find(first_number + i);
    (it == n.per_day.end() ? KindCounts{} : it->second).Into(d);
    days.push_back(std::move(d));
  }
  out["days"] = std::move(days);

  std::vector<json::Json> persons;
  for (const PersonDays& p : n.people) persons.push_back(PersonEntry(p, src));
  // Stable: equal counts and names stay in person-key order.
  std::stable_sort(persons.begin(), persons.end(), [](const json::Json& a, const json::Json& b) {
    if (a["count"] != b["count"]) return a["count"] > b["count"];
    return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
  });
  out["people"] = persons.size();
  out["by_person"] = std::move(persons);

  std::vector<json::Json> by_point;
  for (const auto& [id, counts] : n.per_point) {
    json::Json p = {{"point_id", id}, {"name", ""}, {"did", nullptr}};
    counts.Into(p);
    if (const auto it = by_id.find(id); it != by_id.end()) {
      p["name"] = it->second->name;
      p["did"] = it->second->did;
      p["cameras"] = PointCameras(*it->second);
    }
    by_point.push_back(std::move(p));
  }
  // Stable over the map's point-id order.
  std::stable_sort(by_point.begin(), by_point.end(),
                   [](const json::Json& a, const json::Json& b) { return a["count"] > b["count"]; });
  out["by_point"] = std::move(by_point);
  return out;
}

}  // namespace tavrel::worker

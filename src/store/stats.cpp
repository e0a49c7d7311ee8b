#include "store/stats.h"

#include <date/tz.h>

#include <chrono>

#include "store/bound_rows.h"
#include "store/event_rows.h"
#include "store/json_list.h"
#include "store/missing_schema.h"

namespace tavrel::store {
namespace {

// A piece of SQL text and the values of its "?", in order.
struct Sql {
  std::string text;
  std::vector<Value> values;
};

// start_ms in local milliseconds: each instant takes the offset in force
// at that instant. The offsets are bound, so the statement text depends
// only on how many there are.
Sql LocalMs(const std::vector<ZoneShift>& shifts) {
  if (shifts.empty()) return {"start_ms", {}};
  if (shifts.size() == 1) return {"(start_ms + ?)", {shifts[0].offset_ms}};
  Sql out{"(start_ms + CASE", {}};
  for (size_t i = 1; i < shifts.size(); ++i) {
    out.text += " WHEN start_ms < ? THEN ?";
    out.values.insert(out.values.end(), {shifts[i].from_ms, shifts[i - 1].offset_ms});
  }
  out.text += " ELSE ? END)";
  out.values.emplace_back(shifts.back().offset_ms);
  return out;
}

// The displayed events of the scope.
Where EventWhere(const StatsScope& scope) {
  Where w;
  w.Add(DisplayedCondition(!scope.dids.empty()));
  w.Add("start_ms >= ?", scope.from_ms);
  w.Add("start_ms <= ?", scope.to_ms);
  if (!scope.dids.empty()) w.AddIn("did", scope.dids);
  return w;
}

// "SELECT <select> FROM <from> WHERE ... <rest>" over the scope's
// displayed events, each "@" of select standing for the local start time.
template <class T, class Scan>
std::vector<T> Query(Store& s, const StatsScope& scope, Scan scan, std::string_view select, std::string_view from,
                     std::string_view rest) {
  const Sql local = LocalMs(scope.shifts);
  const Where w = EventWhere(scope);
  std::string sql = "SELECT ";
  std::vector<Value> values;
  for (char c : select) {
    if (c != '@') {
      sql += c;
      continue;
    }
    sql += local.text;
    values.insert(values.end(), local.values.begin(), local.values.end());
  }
  values.insert(values.end(), w.values.begin(), w.values.end());
  sql += " FROM " + std::string(from) + w.Sql() + " " + std::string(rest);
  return ListBoundRows<T>(s, scan, sql, values);
}

Where IncidentWhere(const StatsScope& scope, std::string_view subject_kind) {
  Where w;
  w.Add("+subject_kind = ?", std::string(subject_kind));
  w.Add("opened_ms >= ?", scope.from_ms);
  w.Add("opened_ms <= ?", scope.to_ms);
  if (!scope.dids.empty()) {
    // Zone incidents list their cameras in data; matched element by element.
    std::string in = Placeholders(scope.dids.size());
    w.conditions.push_back("(did IN (" + in + ") OR EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(data) THEN " +
                           "data ELSE '{}' END, '$.cameras') WHERE value IN (" + in + ")))");
    for (int half = 0; half < 2; ++half) {
      for (const auto& did : scope.dids) w.values.emplace_back(did);
    }
  }
  return w;
}

}  // namespace

std::vector<ZoneShift> ZoneShifts(std::string_view zone, int64_t from_ms, int64_t to_ms) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const date::time_zone* tz = nullptr;
  try {
    tz = date::locate_zone(zone);
  } catch (const std::exception&) {
    throw Error("store: unknown time zone \"" + std::string(zone) + "\"");
  }
  auto offset_ms = [](const date::sys_info& i) { return std::chrono::duration_cast<milliseconds>(i.offset).count(); };
  date::sys_info info = tz->get_info(date::sys_time<milliseconds>(milliseconds(from_ms)));
  std::vector<ZoneShift> out{{from_ms, offset_ms(info)}};
  // Compared in seconds, the unit of the database, so the far end of its
  // last period never overflows.
  const auto to_s = std::chrono::floor<seconds>(date::sys_time<milliseconds>(milliseconds(to_ms)));
  while (info.end <= to_s) {
    date::sys_info next = tz->get_info(info.end);
    if (next.end <= info.end) break;  // the database's last period reaches no further
    info = next;
    int64_t offset = offset_ms(info);
    if (offset == out.back().offset_ms) continue;  // a change of name or rule only
    out.push_back({std::chrono::duration_cast<milliseconds>(info.begin.time_since_epoch()).count(), offset});
  }
  return out;
}

std::vector<KindCount> StatsGroups(Store& s, const StatsScope& scope) {
  static const std::string people = "COALESCE(json_array_length(" + ValidList("review_people") + "), 0)";
  static const std::string hour = "((@ % 86400000) / 3600000)";
  static const std::string select =
      "did, review_kind, count(*), sum(" + people + " > 0), sum(review_unknown > 0), sum(review_unknown), sum(" +
      people + " + review_unknown >= 2), sum(review_kinds LIKE '%\"vehicle\"%'), "
      "sum(review_kinds LIKE '%\"animal\"%'), sum(" + hour + " >= 22 OR " + hour + " < 6)";
  return Query<KindCount>(
      s, scope,
      [](const Stmt& q) {
        return KindCount{q.Text(0), q.Text(1), q.Int(2), q.Int(3), q.Int(4),
                         q.Int(5),  q.Int(6),  q.Int(7), q.Int(8), q.Int(9)};
      },
      select, "events", "GROUP BY did, review_kind ORDER BY did, review_kind");
}

std::vector<DayCount> StatsDays(Store& s, const StatsScope& scope) {
  return Query<DayCount>(
      s, scope, [](const Stmt& q) { return DayCount{q.Int(0), q.Text(1), q.Int(2)}; },
      "@ / 86400000 AS day, review_kind, count(*)", "events", "GROUP BY day, review_kind ORDER BY day, review_kind");
}

std::vector<HourCount> StatsHours(Store& s, const StatsScope& scope) {
  return Query<HourCount>(
      s, scope, [](const Stmt& q) { return HourCount{q.Int(0), q.Int(1), q.Int(2)}; },
      "((@ / 86400000) + 3) % 7 AS weekday, (@ % 86400000) / 3600000 AS hour, count(*)", "events",
      "GROUP BY weekday, hour ORDER BY weekday, hour");
}

std::vector<PersonCount> StatsPeople(Store& s, const StatsScope& scope) {
  static const std::string from = "events, json_each(" + ValidList("events.review_people") + ") AS person";
  return Query<PersonCount>(
      s, scope, [](const Stmt& q) { return PersonCount{q.Text(0), q.Int(1), q.Int(2)}; },
      "person.value, count(*), max(start_ms)", from, "GROUP BY person.value ORDER BY 2 DESC, 1");
}

IncidentStats StatsIncidents(Store& s, const StatsScope& scope, std::string_view subject_kind) {
  const bool lock = subject_kind == "lock";
  const std::string ack =
      lock ? "(CASE WHEN acked_ms > 0 THEN acked_ms - opened_ms END)"
           : "json_extract(CASE WHEN json_valid(data) THEN data END, '$.ack.after_ms')";
  const std::string open = subject_kind == "zone" ? "state <> 'ended'" : "state = 'open'";
  const Where w = IncidentWhere(scope, subject_kind);

  IncidentStats out;
  auto counts = EmptyWhen(IsMissingSchema, [&] {
    return ListBoundRows<IncidentStats>(
        s,
        [](const Stmt& q) { return IncidentStats{q.Int(0), q.Int(1), q.Int(2), q.Int(3), q.Int(4)}; },
        "SELECT count(*), COALESCE(sum(" + open + "), 0), COALESCE(sum(" + ack + " IS NOT NULL), 0), "
        "COALESCE(sum(verdict = 'ok'), 0), COALESCE(sum(verdict = 'false_alarm'), 0) FROM incidents" + w.Sql(),
        w.values);
  });
  if (counts.empty()) return out;
  out = counts.front();

  if (out.acked > 0) {
    std::vector<Value> values = w.values;
    values.emplace_back(out.acked % 2 == 1 ? int64_t{1} : int64_t{2});
    values.emplace_back((out.acked - 1) / 2);
    auto middle = ListBoundRows<int64_t>(
        s, [](const Stmt& q) { return q.Int(0); },
        "SELECT " + ack + " FROM incidents" + w.Sql() + " AND " + ack + " IS NOT NULL ORDER BY 1 LIMIT ? OFFSET ?",
        values);
    if (!middle.empty()) {
      int64_t sum = 0;
      for (int64_t v : middle) sum += v;
      out.median_ack_ms = std::max<int64_t>(sum / static_cast<int64_t>(middle.size()), 0);
    }
  }
  if (lock) {
    for (auto [severity, n] : ListBoundRows<std::pair<int64_t, int64_t>>(
             s, [](const Stmt& q) { return std::pair{q.Int(0), q.Int(1)}; },
             "SELECT severity, count(*) FROM incidents" + w.Sql() + " GROUP BY severity", w.values)) {
      out.by_severity[severity] = n;
    }
  }
  return out;
}

int64_t StatsPushes(Store& s, const StatsScope& scope) {
  Where w;
  w.Add("kind = 'push'");
  w.Add("ok = 1");
  w.Add("sent_ms >= ?", scope.from_ms);
  w.Add("sent_ms <= ?", scope.to_ms);
  if (!scope.dids.empty()) w.AddIn("did", scope.dids);
  auto rows = EmptyWhen(IsMissingSchema, [&] {
    return ListBoundRows<int64_t>(
        s, [](const Stmt& q) { return q.Int(0); }, "SELECT count(*) FROM notifications" + w.Sql(), w.values);
  });
  return rows.empty() ? 0 : rows.front();
}

}  // namespace tavrel::store

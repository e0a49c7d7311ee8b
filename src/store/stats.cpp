#include "store/stats.h"

#include <date/tz.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <tuple>
#include <utility>

#include "base/text_map.h"
#include "store/bound_rows.h"
#include "store/event_rows.h"
#include "store/json_list.h"
#include "store/missing_schema.h"
#include "store/stats_hours.h"
#include "store/stats_rows.h"

namespace tavrel::store {
namespace {

// A piece of SQL text and the values of its "?", in order.
struct Sql {
  std::string text;
  std::vector<Value> values;

  // Appends piece, each "@" of it standing for local.
  void Put(std::string_view piece, const Sql& local = {}) {
    for (char c : piece) {
      if (c != '@') {
        text += c;
        continue;
      }
      text += local.text;
      values.insert(values.end(), local.values.begin(), local.values.end());
    }
  }
  void Put(const Where& w) {
    text += w.Sql();
    values.insert(values.end(), w.values.begin(), w.values.end());
  }
};

// The UTC milliseconds of column in local milliseconds: each instant takes
// the offset in force at that instant. The offsets are bound, so the
// statement text depends only on how many there are.
Sql LocalMs(std::string_view column, const std::vector<ZoneShift>& shifts) {
  const std::string c(column);
  if (shifts.empty()) return {c, {}};
  if (shifts.size() == 1) return {"(" + c + " + ?)", {shifts[0].offset_ms}};
  Sql out{"(" + c + " + CASE", {}};
  for (size_t i = 1; i < shifts.size(); ++i) {
    out.text += " WHEN " + c + " < ? THEN ?";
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

// One statistic, each "@" the local time of an event's start (or of an
// hour's).
struct Shape {
  // From the rows: one grouped statement "SELECT <select> FROM <from>
  // WHERE ... <rest>".
  std::string select, from, rest;
  // From the hourly counts: "SELECT <hourly> FROM <table> WHERE ... UNION
  // ALL SELECT <row> FROM <from> WHERE ...", the rows read one by one only
  // in the partial hours at the ends of the range, the buckets summed as
  // the rows come (a grouped statement would sort every one of them). With
  // by_hour, <hourly> reads only hour and the events of all the hour's rows
  // together.
  std::string hourly, table, row;
  bool by_hour = false;
};

template <class T, class Scan>
std::vector<T> FromRows(Store& s, const StatsScope& scope, Scan scan, const Shape& shape) {
  Sql sql;
  sql.Put("SELECT ");
  sql.Put(shape.select, LocalMs("start_ms", scope.shifts));
  sql.Put(" FROM " + shape.from);
  sql.Put(EventWhere(scope));
  sql.Put(" " + shape.rest);
  return ListBoundRows<T>(s, scan, sql.text, sql.values);
}

// Nothing when a bucket's key is of a storage class the sum does not order
// as SQLite would; the rows answer then.
template <class Sum>
std::optional<std::vector<typename Sum::Row>> FromHours(Store& s, const StatsScope& scope, const Shape& shape,
                                                         HourSpan hours) {
  Sql sql;
  sql.Put("SELECT ");
  sql.Put(shape.hourly, LocalMs("(hour * 3600000)", scope.shifts));
  Where w;
  w.Add("hour >= ?", hours.first);
  w.Add("hour < ?", hours.end);
  if (!scope.dids.empty()) w.AddIn("did", scope.dids);
  if (shape.by_hour) {
    // One row per hour, not one per hour, camera and kind; grouped in the
    // table's order, so nothing is sorted.
    sql.Put(" FROM (SELECT hour, sum(events) AS events FROM " + shape.table);
    sql.Put(w);
    sql.Put(" GROUP BY hour)");
  } else {
    sql.Put(" FROM " + shape.table);
    sql.Put(w);
  }
  const Sql local = LocalMs("start_ms", scope.shifts);
  // Both ends always, an end without a partial hour an empty range, so
  // the text depends only on how many offsets and cameras there are.
  for (auto [from, to] :
       {std::pair{scope.from_ms, hours.first * kHourMs - 1}, std::pair{hours.end * kHourMs, scope.to_ms}}) {
    StatsScope part = scope;
    part.from_ms = from;
    part.to_ms = to;
    sql.Put(" UNION ALL SELECT ");
    sql.Put(shape.row, local);
    sql.Put(" FROM " + shape.from);
    sql.Put(EventWhere(part));
  }
  return s.Run([&](Db& db) -> std::optional<std::vector<typename Sum::Row>> {
    RecountHours(db, hours);
    Sum sum;
    Stmt q = db.Prepare(sql.text);
    q.BindValues(sql.values);
    while (q.Step()) {
      if (!sum.Add(q)) return std::nullopt;
    }
    return sum.Take();
  });
}

// From the hourly counts where they can stand for the rows, else from the
// rows; the two give the same.
template <class Sum, class Scan>
std::vector<typename Sum::Row> Count(Store& s, const StatsScope& scope, Scan scan, const Shape& shape, bool hourly) {
  using T = typename Sum::Row;
  if (const std::optional<HourSpan> hours = hourly ? WholeHours(scope) : std::nullopt) {
    if (auto out = FromHours<Sum>(s, scope, shape, *hours)) return std::move(*out);
  }
  return FromRows<T>(s, scope, scan, shape);
}

bool IsText(const Stmt& q, int col) { return q.Type(col) == ValueType::kText; }


const std::string kHour = "((@ % 86400000) / 3600000)";
const std::string kNight = "(" + kHour + " >= 22 OR " + kHour + " < 6)";
// The same for the hourly counts, whose local times are never negative, in
// one reading of the hour.
const std::string kNightHour = "(" + kHour + " + 2) % 24 < 8";

const Shape& Groups() {
  static const Shape shape = [] {
    const std::string people = PeopleCount("review_people");
    const std::string vehicle = HoldsKind("review_kinds", "vehicle");
    const std::string animal = HoldsKind("review_kinds", "animal");
    return Shape{
        .select = "did, review_kind, count(*), sum(" + people +
                  " > 0), sum(review_unknown > 0), sum(review_unknown), "
                  "sum(" +
                  people + " + review_unknown >= 2), sum(" + vehicle + "), sum(" + animal + "), sum(" + kNight + ")",
        .from = "events",
        .rest = "GROUP BY did, review_kind ORDER BY did, review_kind",
        .hourly =
            "did, kind, events, with_known, with_unknown, unknown_people, several, vehicle, animal, CASE WHEN " +
            kNightHour + " THEN events ELSE 0 END",
        .table = "stats_hours",
        .row = "did, review_kind, 1, " + people + " > 0, review_unknown > 0, review_unknown, " + people +
               " + review_unknown >= 2, " + vehicle + ", " + animal + ", " + kNight,
    };
  }();
  return shape;
}

KindCount ScanGroup(const Stmt& q) {
  return KindCount{q.Text(0), q.Text(1), q.Int(2), q.Int(3), q.Int(4),
                   q.Int(5),  q.Int(6),  q.Int(7), q.Int(8), q.Int(9)};
}

// By camera, then kind.
struct GroupSum {
  using Row = KindCount;
  // Text in byte order, as SQLite orders it.
  base::TextMap<base::TextMap<KindCount>> cameras;

  bool Add(const Stmt& q) {
    if (!IsText(q, 0) || !IsText(q, 1)) return false;
    KindCount& k = base::Slot(base::Slot(cameras, q.TextView(0)), q.TextView(1));
    k.events += q.Int(2);
    k.with_known += q.Int(3);
    k.with_unknown += q.Int(4);
    k.unknown_people += q.Int(5);
    k.several += q.Int(6);
    k.vehicle += q.Int(7);
    k.animal += q.Int(8);
    k.night += q.Int(9);
    return true;
  }
  std::vector<KindCount> Take() {
    std::vector<KindCount> out;
    for (auto& [did, kinds] : cameras) {
      for (auto& [kind, k] : kinds) {
        k.did = did;
        k.kind = kind;
        out.push_back(std::move(k));
      }
    }
    return out;
  }
};

const Shape& Days() {
  static const Shape shape{
      .select = "@ / 86400000 AS day, review_kind, count(*)",
      .from = "events",
      .rest = "GROUP BY day, review_kind ORDER BY day, review_kind",
      .hourly = "@ / 86400000, kind, events",
      .table = "stats_hours",
      .row = "@ / 86400000, review_kind, 1",
  };
  return shape;
}

DayCount ScanDay(const Stmt& q) { return DayCount{q.Int(0), q.Text(1), q.Int(2)}; }

// By local day, then kind.
struct DaySum {
  using Row = DayCount;
  std::map<int64_t, base::TextMap<int64_t>> days;

  bool Add(const Stmt& q) {
    if (!IsText(q, 1)) return false;
    base::Slot(days[q.Int(0)], q.TextView(1)) += q.Int(2);
    return true;
  }
  std::vector<DayCount> Take() {
    std::vector<DayCount> out;
    for (auto& [day, kinds] : days) {
      for (auto& [kind, n] : kinds) out.push_back({day, kind, n});
    }
    return out;
  }
};

const Shape& Hours() {
  static const Shape shape{
      .select = "((@ / 86400000) + 3) % 7 AS weekday, (@ % 86400000) / 3600000 AS hour, count(*)",
      .from = "events",
      .rest = "GROUP BY weekday, hour ORDER BY weekday, hour",
      .hourly = "((@ / 86400000) + 3) % 7, (@ % 86400000) / 3600000, events",
      .table = "stats_hours",
      .row = "((@ / 86400000) + 3) % 7, (@ % 86400000) / 3600000, 1",
      .by_hour = true,
  };
  return shape;
}

HourCount ScanHour(const Stmt& q) { return HourCount{q.Int(0), q.Int(1), q.Int(2)}; }

// By local weekday, then hour.
struct HourSum {
  using Row = HourCount;
  std::map<std::pair<int64_t, int64_t>, int64_t> slots;

  bool Add(const Stmt& q) {
    slots[{q.Int(0), q.Int(1)}] += q.Int(2);
    return true;
  }
  std::vector<HourCount> Take() {
    std::vector<HourCount> out;
    for (const auto& [slot, n] : slots) out.push_back({slot.first, slot.second, n});
    return out;
  }
};

const Shape& People() {
  static const Shape shape{
      .select = "person.value, count(*), max(start_ms)",
      .from = "events, json_each(" + ValidList("events.review_people") + ") AS person",
      .rest = "GROUP BY person.value ORDER BY 2 DESC, 1",
      // The hourly rows keep a JSON null as the empty blob.
      .hourly = "CASE WHEN typeof(person) = 'blob' THEN NULL ELSE person END, events, last_ms",
      .table = "stats_hour_people",
      .row = "person.value, 1, start_ms",
  };
  return shape;
}

PersonCount ScanPerson(const Stmt& q) { return PersonCount{q.Text(0), q.Int(1), q.Int(2)}; }

// By element value, most events first, then the value in SQLite's order:
// null, integers, texts. A real number (which SQLite groups with an equal
// integer) leaves the answer to the rows.
struct PersonSum {
  using Row = PersonCount;
  // {0 null, 1 integer, 2 text}, the integer, the text.
  using Key = std::tuple<int, int64_t, std::string>;
  std::map<Key, PersonCount> people;

  bool Add(const Stmt& q) {
    Key key;
    switch (q.Type(0)) {
      case ValueType::kNull: key = {0, 0, ""}; break;
      case ValueType::kInteger: key = {1, q.Int(0), ""}; break;
      case ValueType::kText: key = {2, 0, std::string(q.TextView(0))}; break;
      default: return false;
    }
    auto [it, added] = people.try_emplace(std::move(key));
    PersonCount& p = it->second;
    if (added) {
      p.person_id = q.Text(0);
      p.last_ms = q.Int(2);
    } else {
      p.last_ms = std::max(p.last_ms, q.Int(2));
    }
    p.events += q.Int(1);
    return true;
  }
  std::vector<PersonCount> Take() {
    std::vector<std::pair<const Key*, PersonCount*>> order;
    for (auto& [key, p] : people) order.emplace_back(&key, &p);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.second->events > b.second->events; });
    std::vector<PersonCount> out;
    for (auto& [key, p] : order) out.push_back(std::move(*p));
    return out;
  }
};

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
  return Count<GroupSum>(s, scope, ScanGroup, Groups(), true);
}
std::vector<DayCount> StatsDays(Store& s, const StatsScope& scope) {
  return Count<DaySum>(s, scope, ScanDay, Days(), true);
}
std::vector<HourCount> StatsHours(Store& s, const StatsScope& scope) {
  return Count<HourSum>(s, scope, ScanHour, Hours(), true);
}
std::vector<PersonCount> StatsPeople(Store& s, const StatsScope& scope) {
  return Count<PersonSum>(s, scope, ScanPerson, People(), true);
}

std::vector<KindCount> StatsGroupsFromRows(Store& s, const StatsScope& scope) {
  return Count<GroupSum>(s, scope, ScanGroup, Groups(), false);
}
std::vector<DayCount> StatsDaysFromRows(Store& s, const StatsScope& scope) {
  return Count<DaySum>(s, scope, ScanDay, Days(), false);
}
std::vector<HourCount> StatsHoursFromRows(Store& s, const StatsScope& scope) {
  return Count<HourSum>(s, scope, ScanHour, Hours(), false);
}
std::vector<PersonCount> StatsPeopleFromRows(Store& s, const StatsScope& scope) {
  return Count<PersonSum>(s, scope, ScanPerson, People(), false);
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

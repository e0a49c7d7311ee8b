#include "store/lock_traces.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "store/bound_rows.h"
#include "store/missing_schema.h"
#include "store/rows.h"

namespace tavrel::store {
namespace {

const std::string& TraceSelect() {
  static const std::string sql =
      "SELECT t.event_id, t.lock_id, COALESCE(t.incident_id, ''), t.did, t.kind, t.at_ms, t.onset_ms, "
      "t.sensitivity, t.params, t.clip_from_ms, t.clip_to_ms, t.trace, COALESCE(t.auto_tune, ''), t.created_ms, "
      "COALESCE(i.verdict, ''), COALESCE(i.acked_ms, 0), COALESCE(e.feedback, '') FROM lock_traces t "
      "LEFT JOIN incidents i ON i.id = t.incident_id LEFT JOIN events e ON e.id = t.event_id";
  return sql;
}

LockTrace ScanTrace(const Stmt& q) {
  LockTrace t;
  t.event_id = q.Text(0);
  t.lock_id = q.Text(1);
  t.incident_id = q.Text(2);
  t.did = q.Text(3);
  t.kind = q.Text(4);
  t.at_ms = q.Int(5);
  t.onset_ms = q.Int(6);
  t.sensitivity = q.Text(7);
  t.params = q.Text(8);
  t.clip_from_ms = q.Int(9);
  t.clip_to_ms = q.Int(10);
  t.trace = q.Text(11);
  t.auto_tune = q.Text(12);
  t.created_ms = q.Int(13);
  t.verdict = q.Text(14);
  t.acked_ms = q.Int(15);
  t.feedback = q.Text(16);
  return t;
}

constexpr std::string_view kTuningSelect =
    "SELECT lock_id, base_sensitivity, sensitivity, steps, floor, tuned_ms, history FROM lock_tuning";

LockTuning ScanTuning(const Stmt& q) {
  return {q.Text(0), q.Text(1), q.Text(2), q.Int(3), q.Bool(4), q.Int(5), q.Text(6)};
}

// kErrNotFound in place of a missing table or column.
template <class F>
auto NotFoundWhenMissing(F read) -> decltype(read()) {
  try {
    return read();
  } catch (const std::exception& e) {
    if (IsMissingSchema(e)) throw Error(kErrNotFound);
    throw;
  }
}

bool FeedbackSaysWrong(const std::string& feedback) {
  auto j = nlohmann::json::parse(feedback, nullptr, false);
  if (!j.is_object()) return false;
  auto it = j.find("verdict");
  return it != j.end() && it->is_string() && it->get_ref<const std::string&>() == "wrong";
}

}  // namespace

std::string LockTrace::Label() const {
  if (verdict == "false_alarm" || FeedbackSaysWrong(feedback)) return "false_alarm";
  if (verdict == "ok") return "ok";
  if (acked_ms > 0) return "acked";
  return "";
}

void PutLockTrace(Store& s, const LockTrace& t) {
  NotFoundWhenMissing([&] {
    s.Run([&](Db& db) {
      db.Run(
          "INSERT INTO lock_traces (event_id, lock_id, incident_id, did, kind, at_ms, onset_ms, sensitivity, params, "
          "clip_from_ms, clip_to_ms, trace, auto_tune, created_ms) VALUES (?1, ?2, "
          "COALESCE(?3, (SELECT incident_id FROM events WHERE id = ?1)), ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
          "?14) ON CONFLICT (event_id) DO UPDATE SET incident_id = excluded.incident_id, trace = excluded.trace, "
          "onset_ms = excluded.onset_ms, clip_from_ms = excluded.clip_from_ms, clip_to_ms = excluded.clip_to_ms",
          t.event_id, t.lock_id, OptText{t.incident_id}, t.did, t.kind, t.at_ms, t.onset_ms, t.sensitivity, t.params,
          t.clip_from_ms, t.clip_to_ms, t.trace, OptText{t.auto_tune}, t.created_ms);
    });
  });
}

std::vector<LockTrace> LockTraces(Store& s, const LockTraceFilter& f) {
  Where w;
  if (!f.lock_id.empty()) w.Add("t.lock_id = ?", f.lock_id);
  if (!f.did.empty()) w.Add("t.did = ?", f.did);
  if (f.from_ms > 0) w.Add("t.at_ms >= ?", f.from_ms);
  if (f.to_ms > 0) w.Add("t.at_ms <= ?", f.to_ms);
  // The feedback is compact JSON as the events API writes it.
  if (f.wrong_only) w.Add("(i.verdict = 'false_alarm' OR instr(e.feedback, '\"verdict\":\"wrong\"') > 0)");
  w.values.emplace_back(f.limit < 1 ? int64_t{500} : f.limit);
  std::string sql = TraceSelect() + w.Sql() + " ORDER BY t.at_ms DESC, t.event_id LIMIT ?";
  return EmptyWhen(IsMissingSchema, [&] { return ListBoundRows<LockTrace>(s, ScanTrace, sql, w.values); });
}

LockTrace GetLockTrace(Store& s, std::string_view event_id) {
  static const std::string sql = TraceSelect() + " WHERE t.event_id = ?";
  return NotFoundWhenMissing([&] { return OneRow<LockTrace>(s, ScanTrace, sql, event_id); });
}

void LinkTraceIncidents(Store& s) {
  s.Run([](Db& db) {
    db.Run(
        "UPDATE lock_traces SET incident_id = (SELECT e.incident_id FROM events e WHERE e.id = lock_traces.event_id) "
        "WHERE incident_id IS NULL AND EXISTS "
        "(SELECT 1 FROM events e WHERE e.id = lock_traces.event_id AND e.incident_id IS NOT NULL)");
  });
}

void SetTraceAutoTune(Store& s, const std::vector<std::string>& event_ids, std::string_view auto_tune) {
  for (const auto& id : event_ids) {
    s.Run([&](Db& db) {
      db.Run("UPDATE lock_traces SET auto_tune = ? WHERE event_id = ?", OptText{auto_tune}, id);
    });
  }
}

std::vector<int64_t> PushLatencies(Store& s, int64_t since_ms) {
  return EmptyWhen(IsMissingSchema, [&] {
    return ListRows<int64_t>(
        s, [](const Stmt& q) { return std::max<int64_t>(q.Int(0), 0); },
        "SELECT told - at_ms FROM (SELECT t.at_ms, COALESCE("
        "(SELECT min(n.sent_ms) FROM notifications n WHERE n.incident_id = t.incident_id "
        "AND n.sent_ms BETWEEN t.at_ms - 1000 AND t.at_ms + 120000), "
        "(SELECT min(r.at_ms) FROM action_runs r WHERE r.event_id = t.event_id AND r.kind = 'notify' AND r.ok = 1)"
        ") AS told FROM lock_traces t WHERE t.at_ms >= ?) WHERE told IS NOT NULL",
        since_ms);
  });
}

std::map<std::string, int64_t> LockIncidentStates(Store& s, int64_t since_ms) {
  return s.Run([&](Db& db) {
    std::map<std::string, int64_t> out;
    Stmt q = db.Query(
        "SELECT state, count(*) FROM incidents WHERE subject_kind = 'lock' AND opened_ms >= ? GROUP BY state",
        since_ms);
    while (q.Step()) out[q.Text(0)] = q.Int(1);
    return out;
  });
}

LockTuning GetLockTuning(Store& s, std::string_view lock_id) {
  static const std::string sql = std::string(kTuningSelect) + " WHERE lock_id = ?";
  return NotFoundWhenMissing([&] { return OneRow<LockTuning>(s, ScanTuning, sql, lock_id); });
}

std::vector<LockTuning> LockTunings(Store& s) {
  static const std::string sql = std::string(kTuningSelect) + " ORDER BY lock_id";
  return EmptyWhen(IsMissingSchema, [&] { return ListRows<LockTuning>(s, ScanTuning, sql); });
}

void PutLockTuning(Store& s, const LockTuning& t) {
  s.Run([&](Db& db) {
    db.Run(
        "INSERT INTO lock_tuning (lock_id, base_sensitivity, sensitivity, steps, floor, tuned_ms, history) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (lock_id) DO UPDATE SET "
        "base_sensitivity = excluded.base_sensitivity, sensitivity = excluded.sensitivity, steps = excluded.steps, "
        "floor = excluded.floor, tuned_ms = excluded.tuned_ms, history = excluded.history",
        t.lock_id, t.base, t.sensitivity, t.steps, t.floor, t.tuned_ms, t.history);
  });
}

}  // namespace tavrel::store

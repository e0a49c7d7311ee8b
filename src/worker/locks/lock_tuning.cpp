// Automatic tuning: the 30 s check and one tuning of a lock.
#include <set>

#include "base/log.h"
#include "locks/definition.h"
#include "locks/tuning.h"
#include "worker/locks/lock_traces.h"
#include "worker/locks/lock_tuning.h"

namespace tavrel::worker {
namespace {

// The check looks back a day, at most this many false-alarm traces.
constexpr int64_t kTuneLookBackMs = 24 * 3600 * 1000;
constexpr int64_t kTuneTraces = 2000;

}  // namespace

std::optional<store::LockTuning> TuningRecord(store::Store& s, const std::string& lock_id) {
  try {
    return store::GetLockTuning(s, lock_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string TunedSensitivity(store::Store& s, const std::string& lock_id, const std::string& configured) {
  return locks::TunedSensitivity(TuningRecord(s, lock_id), configured);
}

locks::Tuned TunedBy(store::Store& s) {
  return [&s](std::string_view lock_id, std::string_view configured) {
    return TunedSensitivity(s, std::string(lock_id), std::string(configured));
  };
}

json::Json AutoTunedJson(store::Store& s, const std::string& lock_id, const std::string& configured) {
  return locks::AutoTunedJson(TuningRecord(s, lock_id), configured);
}

void LockTraces::TuneCheck(std::stop_token stop) {
  try {
    store::LinkTraceIncidents(store_);
  } catch (const std::exception&) {
    return;  // the next round tries again
  }
  const int64_t now = clock_.NowMs();
  std::vector<store::LockTrace> traces;
  try {
    traces = store::LockTraces(store_, {.from_ms = now - kTuneLookBackMs, .limit = kTuneTraces, .wrong_only = true});
  } catch (const std::exception& e) {
    log::Warn("lock traces not read", {{"kind", KindOf(e)}});
    return;
  }
  std::map<std::string, int64_t, std::less<>> tuned;
  std::set<std::string> locks;
  for (const auto& t : traces) locks.insert(t.lock_id);
  for (const auto& id : locks) {
    if (auto r = TuningRecord(store_, id)) tuned[id] = r->tuned_ms;
  }
  for (const auto& due : locks::DueTunes(traces, tuned)) {
    if (stop.stop_requested()) return;
    AutoTune(due.lock_id, due.event_ids, now);
  }
}

void LockTraces::AutoTune(const std::string& lock_id, const std::vector<std::string>& event_ids, int64_t now_ms) {
  {
    // A closed worker's folder may be wiped already.
    std::lock_guard lk(write_mu_);
    if (closed_) return;
  }
  store::StoredLock row;
  locks::LockDef def;
  try {
    row = store::GetLock(store_, lock_id);
    def = locks::DecodeWithoutActions(row.definition);
  } catch (const std::exception&) {
    return;
  }
  const locks::NextTune next = locks::Tune(lock_id, TuningRecord(store_, lock_id), def.sensitivity, event_ids, now_ms);
  try {
    store::PutLockTuning(store_, next.record);
  } catch (const std::exception& e) {
    log::Warn("lock tuning not stored", {{"lock_id", lock_id}, {"kind", KindOf(e)}});
    return;
  }
  try {
    store::SetTraceAutoTune(store_, event_ids, next.entry);
  } catch (const std::exception& e) {
    log::Warn("lock tuning not traced", {{"lock_id", lock_id}, {"kind", KindOf(e)}});
  }
  try {
    if (opts_.rereference) opts_.rereference(row);
  } catch (const std::exception& e) {
    log::Warn("lock reference not renewed", {{"kind", KindOf(e)}});
  }
  if (opts_.push_locks) opts_.push_locks(row.did);
  log::Info("lock auto-tuned after false alarms", {{"lock_id", lock_id},
                                                   {"did", row.did},
                                                   {"from", next.from},
                                                   {"to", next.record.sensitivity},
                                                   {"at_lowest", next.record.floor},
                                                   {"false_alarms", int64_t(event_ids.size())}});
}

}  // namespace tavrel::worker

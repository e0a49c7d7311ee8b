#include "locks/tuning.h"

#include <set>

namespace tavrel::locks {
namespace {

constexpr std::string_view kLadder[] = {"high", "medium", "low"};

// The place on the ladder; an unknown sensitivity counts as medium.
int64_t LadderIndex(std::string_view s) {
  for (int64_t i = 0; i < 3; ++i) {
    if (kLadder[i] == s) return i;
  }
  return 1;
}

bool Applies(const std::optional<store::LockTuning>& record, std::string_view configured) {
  return record && record->base == configured && record->steps != 0;
}

}  // namespace

std::string TunedSensitivity(const std::optional<store::LockTuning>& record, std::string_view configured) {
  return Applies(record, configured) ? record->sensitivity : std::string(configured);
}

json::Json AutoTunedJson(const std::optional<store::LockTuning>& record, std::string_view configured) {
  if (!Applies(record, configured)) return nullptr;
  return {{"steps", record->steps},        {"sensitivity", record->sensitivity}, {"base_sensitivity", record->base},
          {"at", record->tuned_ms / 1000}, {"at_lowest", record->floor},         {"reason", "false_alarms"}};
}

NextTune Tune(std::string_view lock_id, const std::optional<store::LockTuning>& record, std::string_view configured,
              const std::vector<std::string>& event_ids, int64_t now_ms) {
  NextTune out;
  store::LockTuning& r = out.record;
  if (record && record->base == configured) {
    r = *record;
  } else {
    r = store::LockTuning{.lock_id = std::string(lock_id),
                          .base = std::string(configured),
                          .sensitivity = std::string(configured),
                          .steps = 0,
                          .floor = false,
                          .tuned_ms = 0,
                          .history = "[]"};
  }
  r.lock_id = std::string(lock_id);
  out.from = r.sensitivity;
  ++r.steps;
  const int64_t target = LadderIndex(configured) + r.steps;
  if (target < 3) {
    r.sensitivity = std::string(kLadder[target]);
    r.floor = false;
  } else {
    r.sensitivity = "low";
    r.floor = true;
    --r.steps;
  }
  r.tuned_ms = now_ms;
  json::Json entry = {{"at_ms", now_ms},
                      {"from", out.from},
                      {"to", r.sensitivity},
                      {"steps", r.steps},
                      {"at_lowest", r.floor},
                      {"rereference", true},
                      {"false_alarm_events", event_ids}};
  json::Json history = json::Json::array();
  try {
    json::Json stored = json::Parse(r.history);
    if (stored.is_array()) history = std::move(stored);
  } catch (const std::exception&) {
    // a damaged history starts afresh; the tuning itself stands
  }
  history.push_back(entry);
  if (history.size() > kTuningHistory) history.erase(history.begin(), history.end() - kTuningHistory);
  r.history = json::Dump(history);
  out.entry = json::Dump(entry);
  return out;
}

std::vector<DueTune> DueTunes(const std::vector<store::LockTrace>& traces,
                              const std::map<std::string, int64_t, std::less<>>& tuned_ms) {
  struct Counted {
    std::vector<std::string> event_ids;
    std::set<std::string> incidents;
  };
  std::map<std::string, Counted> by_lock;
  for (const auto& t : traces) {
    auto it = tuned_ms.find(t.lock_id);
    if (it != tuned_ms.end() && t.at_ms <= it->second) continue;
    Counted& c = by_lock[t.lock_id];
    c.event_ids.push_back(t.event_id);
    c.incidents.insert(t.Key());
  }
  std::vector<DueTune> out;
  for (auto& [lock_id, c] : by_lock) {
    if (c.incidents.size() >= 2) out.push_back({lock_id, std::move(c.event_ids)});
  }
  return out;
}

}  // namespace tavrel::locks

#include "actions/alerts.h"

#include <algorithm>

#include "base/json.h"
#include "base/log.h"

namespace tavrel::actions {
namespace {

constexpr int64_t kMinuteMs = 60'000;
constexpr int64_t kHourMs = 60 * kMinuteMs;
constexpr int64_t kDayMs = 24 * kHourMs;

int64_t StepAt(const rules::Action& step, int64_t start_ms) { return start_ms + step.after_minutes * kMinuteMs; }

}  // namespace

json::Json AlertJson(const Alert& a) {
  json::Json j = json::Json::object();
  j["id"] = a.id;
  j["rule_id"] = a.rule_id;
  j["source"] = a.source;
  j["trigger"] = a.trigger;
  j["did"] = a.did;
  j["start_ms"] = a.start_ms;
  j["repeats"] = a.repeats;
  j["next_ms"] = a.next_ms;
  j["ack_ms"] = a.ack_ms;
  j["ack_by"] = a.ack_by;
  j["escalated"] = a.escalated;
  j["needs_ack"] = a.needs_ack;
  if (!a.incident_id.empty()) j["incident_id"] = a.incident_id;
  if (!a.lock_id.empty()) j["lock_id"] = a.lock_id;
  return j;
}

int64_t AlertTable::Next(const Open& a) {
  if (a.ack_ms != 0) return 0;
  int64_t next = 0;
  for (size_t i = 0; i < a.escalate.size(); ++i) {
    if (a.done[i]) continue;
    const int64_t at = StepAt(a.escalate[i], a.start_ms);
    if (next == 0 || at < next) next = at;
  }
  return next;
}

bool AlertTable::MakeRoomLocked(bool safety) {
  auto victim = open_.end();
  // An acknowledged alert goes first (the oldest of them), then the oldest
  // that is not a safety run's.
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    if (it->second.ack_ms != 0 && (victim == open_.end() || it->second.start_ms < victim->second.start_ms)) victim = it;
  }
  if (victim == open_.end()) {
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (!it->second.run.safety && (victim == open_.end() || it->second.start_ms < victim->second.start_ms)) {
        victim = it;
      }
    }
  }
  // A safety run is always admitted: at worst the oldest alert goes.
  if (victim == open_.end() && safety) {
    victim = std::min_element(open_.begin(), open_.end(),
                              [](const auto& a, const auto& b) { return a.second.start_ms < b.second.start_ms; });
  }
  if (victim == open_.end()) return false;
  open_.erase(victim);
  return true;
}

bool AlertTable::Arm(const Run& run, const std::vector<rules::Action>& actions, int64_t now_ms) {
  Open a;
  for (const auto& action : actions) {
    if (action.kind == "notify" && (action.until_ack || action.repeat_seconds > 0)) a.ackable = true;
    if (action.kind == "escalate") a.escalate.push_back(action);
  }
  if (a.escalate.empty() && !a.ackable) return true;
  a.run = run;
  a.run.ready = nullptr;
  a.start_ms = a.last_ms = now_ms;
  a.done.assign(a.escalate.size(), false);
  const std::string key = run.run_id + "/" + run.rule_id;
  std::lock_guard lock(mu_);
  if (!open_.contains(key) && open_.size() >= kMaxAlerts && !MakeRoomLocked(run.safety)) {
    log::Warn("too many open alerts: this one does not repeat", {{"rule_id", run.rule_id}});
    return false;
  }
  open_[key] = std::move(a);
  return true;
}

std::vector<AlertTable::Job> AlertTable::Due(int64_t now_ms) {
  std::vector<Job> jobs;
  std::lock_guard lock(mu_);
  for (auto it = open_.begin(); it != open_.end();) {
    Open& a = it->second;
    const int64_t next = Next(a);
    if (next == 0) {
      const int64_t base = a.ack_ms != 0 ? a.ack_ms : a.ackable ? a.start_ms + kDayMs : a.last_ms;
      if (now_ms - base > kHourMs || now_ms - a.start_ms > kDayMs) {
        it = open_.erase(it);
        continue;
      }
    } else if (now_ms >= next) {
      Job job;
      for (size_t i = 0; i < a.escalate.size(); ++i) {
        if (a.done[i] || StepAt(a.escalate[i], a.start_ms) > now_ms) continue;
        a.done[i] = true;
        for (rules::Action nested : a.escalate[i].actions) {
          nested.repeat_seconds = 0;
          nested.until_ack = false;
          job.actions.push_back(std::move(nested));
        }
      }
      if (!job.actions.empty()) {
        a.last_ms = now_ms;
        job.run = a.run;
        job.run.repeat = a.repeats;
        job.run.ready = nullptr;
        jobs.push_back(std::move(job));
      }
    }
    ++it;
  }
  return jobs;
}

template <typename Match>
std::vector<std::string> AlertTable::AckWhere(const Match& match, const std::string& by, int64_t now_ms) {
  std::vector<std::string> ids;
  std::lock_guard lock(mu_);
  for (auto& [key, a] : open_) {
    if (a.ack_ms != 0 || !match(a.run)) continue;
    a.ack_ms = now_ms;
    a.ack_by = by;
    ids.push_back(a.run.run_id);
  }
  return ids;
}

bool AlertTable::Ack(const std::string& run_id, const std::string& by, int64_t now_ms) {
  return !AckWhere([&](const Run& r) { return r.run_id == run_id; }, by, now_ms).empty();
}

std::vector<std::string> AlertTable::AckLock(const std::string& lock_id, const std::string& by, int64_t now_ms) {
  if (lock_id.empty()) return {};
  return AckWhere([&](const Run& r) { return r.occ.lock_id == lock_id; }, by, now_ms);
}

std::vector<std::string> AlertTable::AckIncident(const std::string& incident_id, const std::string& by,
                                                 int64_t now_ms) {
  if (incident_id.empty()) return {};
  return AckWhere([&](const Run& r) { return r.incident == incident_id; }, by, now_ms);
}

std::vector<Alert> AlertTable::List() const {
  std::vector<Alert> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, a] : open_) {
      Alert l;
      l.id = a.run.run_id;
      l.rule_id = a.run.rule_id;
      l.source = a.run.source;
      l.trigger = a.run.trigger;
      l.did = a.run.occ.did;
      l.start_ms = a.start_ms;
      l.repeats = a.repeats;
      l.next_ms = Next(a);
      l.ack_ms = a.ack_ms;
      l.ack_by = a.ack_by;
      l.escalated = std::count(a.done.begin(), a.done.end(), true);
      l.needs_ack = a.ackable && a.ack_ms == 0;
      l.incident_id = a.run.incident;
      l.lock_id = a.run.occ.lock_id;
      out.push_back(std::move(l));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Alert& a, const Alert& b) { return a.start_ms > b.start_ms; });
  return out;
}

bool AlertTable::Alerted(const std::string& run_id) const {
  std::lock_guard lock(mu_);
  for (const auto& [key, a] : open_) {
    if (a.run.run_id == run_id) return true;
  }
  return false;
}

size_t AlertTable::Size() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

}  // namespace tavrel::actions

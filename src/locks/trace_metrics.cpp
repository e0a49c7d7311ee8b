#include "locks/trace_metrics.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/round.h"
#include "locks/trace.h"

namespace tavrel::locks {
namespace {

constexpr int64_t kDayMs = 24 * 3600 * 1000;

struct Group {
  std::string id;
  std::string name;
  std::string did;
  int64_t decisions = 0;
  std::set<std::string> incidents;
  std::set<std::string> false_alarms;
  std::set<std::string> moved_removed;
};

using Groups = std::map<std::string, Group>;

void Count(Group& g, const store::LockTrace& t, bool false_alarm) {
  ++g.decisions;
  g.incidents.insert(t.Key());
  if (!false_alarm) return;
  g.false_alarms.insert(t.Key());
  if (t.kind == "lock_moved" || t.kind == "lock_removed") g.moved_removed.insert(t.Key());
}

json::OrderedJson GroupsJson(const Groups& groups, int64_t days) {
  std::vector<const Group*> sorted;
  for (const auto& [id, g] : groups) sorted.push_back(&g);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Group* a, const Group* b) { return a->false_alarms.size() > b->false_alarms.size(); });
  json::OrderedJson out = json::OrderedJson::array();
  for (const Group* g : sorted) {
    const double incidents = double(g->incidents.size());
    const double fa = double(g->false_alarms.size());
    json::OrderedJson j = {{"id", g->id}};
    if (!g->name.empty()) j["name"] = g->name;
    if (!g->did.empty()) j["did"] = g->did;
    j["decisions"] = g->decisions;
    j["incidents"] = g->incidents.size();
    j["false_alarms"] = g->false_alarms.size();
    j["false_alarm_rate"] = incidents > 0 ? base::RoundTo(fa / incidents, 1000) : 0.0;
    j["false_moved_removed_per_week"] = base::RoundTo(double(g->moved_removed.size()) * 7 / double(days), 100);
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

Latency Percentiles(std::vector<int64_t> values) {
  Latency l;
  l.count = int64_t(values.size());
  if (values.empty()) return l;
  std::sort(values.begin(), values.end());
  const auto at = [&](double q) {
    const int64_t n = int64_t(values.size());
    const int64_t i = std::clamp<int64_t>(int64_t(std::ceil(q * double(n))) - 1, 0, n - 1);
    return values[size_t(i)];
  };
  l.p50 = at(0.5);
  l.p95 = at(0.95);
  return l;
}

json::OrderedJson LatencyJson(const Latency& l) {
  return {{"count", l.count},
          {"p50_ms", l.p50 ? json::OrderedJson(*l.p50) : json::OrderedJson(nullptr)},
          {"p95_ms", l.p95 ? json::OrderedJson(*l.p95) : json::OrderedJson(nullptr)}};
}

json::OrderedJson Metrics(const MetricsInput& in) {
  const int64_t days = std::max<int64_t>(in.days, 1);
  const int64_t from_ms = in.now_ms - days * kDayMs;
  std::map<std::string, int64_t> by_kind;
  std::map<std::string, int64_t> labels = {{"false_alarm", 0}, {"ok", 0}, {"acked", 0}, {"unlabelled", 0}};
  std::vector<int64_t> delays;
  Groups by_lock, by_camera, by_kind_groups;
  for (const auto& t : in.traces) {
    ++by_kind[t.kind];
    const std::string label = t.Label();
    ++labels[label.empty() ? "unlabelled" : label];
    if (t.onset_ms > 0 && t.onset_ms <= t.at_ms) delays.push_back(t.at_ms - t.onset_ms);
    const bool fa = label == "false_alarm";
    auto [l, new_lock] = by_lock.try_emplace(t.lock_id);
    if (new_lock) {
      l->second.id = t.lock_id;
      if (auto n = in.lock_names.find(t.lock_id); n != in.lock_names.end()) l->second.name = n->second;
      l->second.did = t.did;
    }
    Count(l->second, t, fa);
    auto [c, new_camera] = by_camera.try_emplace(t.did);
    if (new_camera) {
      c->second.id = t.did;
      if (auto n = in.camera_names.find(t.did); n != in.camera_names.end()) c->second.name = n->second;
    }
    Count(c->second, t, fa);
    auto [k, new_kind] = by_kind_groups.try_emplace(t.kind);
    if (new_kind) k->second.id = t.kind;
    Count(k->second, t, fa);
  }
  size_t fa_sum = 0, inc_sum = 0;
  for (const auto& [id, g] : by_kind_groups) {
    fa_sum += g.false_alarms.size();
    inc_sum += g.incidents.size();
  }
  json::OrderedJson kinds = json::OrderedJson::object();
  for (const auto& [kind, n] : by_kind) kinds[kind] = n;
  json::OrderedJson label_json = json::OrderedJson::object();
  for (const char* key : {"false_alarm", "ok", "acked", "unlabelled"}) label_json[key] = labels[key];
  json::OrderedJson states = json::OrderedJson::object();
  for (const auto& [state, n] : in.locks_by_state) states[state] = n;
  json::OrderedJson incidents = nullptr;
  if (in.incidents_by_state) {
    incidents = json::OrderedJson::object();
    for (const auto& [state, n] : *in.incidents_by_state) incidents[state] = n;
  }
  json::OrderedJson tuned = json::OrderedJson::array();
  for (const auto& r : in.tunings) {
    if (r.steps <= 0) continue;
    auto n = in.lock_names.find(r.lock_id);
    tuned.push_back({{"lock_id", r.lock_id},
                     {"name", n == in.lock_names.end() ? std::string() : n->second},
                     {"sensitivity", r.sensitivity},
                     {"base_sensitivity", r.base},
                     {"steps", r.steps},
                     {"at", r.tuned_ms / 1000},
                     {"at_lowest", r.floor}});
  }
  json::OrderedJson out = {{"from", from_ms / 1000},
                           {"to", in.now_ms / 1000},
                           {"days", days},
                           {"params_version", kTraceParamsVersion},
                           {"locks_by_state", std::move(states)},
                           {"incidents_by_state", std::move(incidents)},
                           {"decisions", {{"total", in.traces.size()}, {"by_kind", std::move(kinds)}}},
                           {"labels", std::move(label_json)},
                           {"false_alarms",
                            {{"by_lock", GroupsJson(by_lock, days)},
                             {"by_camera", GroupsJson(by_camera, days)},
                             {"by_kind", GroupsJson(by_kind_groups, days)},
                             {"overall", inc_sum > 0 ? base::RoundTo(double(fa_sum) / double(inc_sum), 1000) : 0.0}}},
                           {"push_latency", LatencyJson(Percentiles(in.push_latencies))},
                           {"detection_delay", LatencyJson(Percentiles(std::move(delays)))},
                           {"targets", {{"false_moved_removed_per_lock_week", 1}, {"push_latency_p95_ms", 3500}}},
                           {"auto_tuned", std::move(tuned)}};
  return out;
}

}  // namespace tavrel::locks

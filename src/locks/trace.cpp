#include "locks/trace.h"

#include <cmath>

namespace tavrel::locks {
namespace {

// Three decimals, halves away from zero, from the float as it is; written
// as the shortest text of the float32 result.
double R3(float v) { return json::Float32(float(std::round(double(v) * 1000) / 1000)); }

// Our own static copy of the observation name: the decision's may point
// into memory the history outlives.
std::string_view OwnObservation(std::string_view obs) {
  for (std::string_view name : {"present", "elsewhere", "missing", "unsure"}) {
    if (obs == name) return name;
  }
  return obs.empty() ? std::string_view{} : std::string_view{"unsure"};
}

size_t StepFor(size_t n, size_t most) { return std::max<size_t>(1, (n + most - 1) / most); }

}  // namespace

TraceDecision FromDecision(const lock::Decision& d) {
  TraceDecision t;
  t.at_ms = d.at_ms;
  t.state = d.state;
  t.similarity = d.similarity;
  t.same_threshold = d.same_threshold;
  t.detected = d.detected;
  t.shift = d.shift;
  t.iou = d.iou;
  t.disp_threshold = d.disp_threshold;
  t.people = d.people;
  t.nearest_m = d.nearest_m;
  t.vehicles = d.vehicles;
  t.night = d.night;
  t.suspended = d.suspended;
  t.brightness = d.brightness;
  t.refs = d.refs;
  t.object = d.object;
  t.meters = d.meters;
  t.iou_limit = d.iou_limit;
  t.min_meters = d.min_meters;
  t.obs = OwnObservation(d.obs);
  return t;
}

bool Off(const TraceDecision& d) {
  if (d.refs < 1 || d.suspended) return false;
  if (d.object) return d.obs == "elsewhere" || d.obs == "missing";
  if (d.similarity < d.same_threshold) return true;
  // An overlap under half counts as moved.
  return d.detected && (d.shift > d.disp_threshold || d.iou < 0.5f);
}

TraceWindow Window(const std::vector<TraceDecision>& decisions, int64_t event_ms, std::string_view kind) {
  std::vector<const TraceDecision*> in;
  for (const auto& d : decisions) {
    if (d.at_ms >= event_ms - kTraceBeforeMs && d.at_ms <= event_ms + kTraceAfterMs) in.push_back(&d);
  }
  TraceWindow out;
  std::optional<size_t> concl;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i]->at_ms <= event_ms) concl = i;
  }
  if (concl) {
    out.conclusion = *in[*concl];
    if ((kind == "lock_moved" || kind == "lock_removed") && Off(*in[*concl])) {
      size_t first = *concl;
      while (first > 0 && Off(*in[first - 1])) --first;
      out.onset_ms = in[first]->at_ms;
    }
  }
  const size_t step = StepFor(in.size(), kTraceDecisions);
  for (size_t i = 0; i < in.size(); ++i) {
    if (i % step == 0 || (concl && i == *concl)) out.kept.push_back(*in[i]);
  }
  return out;
}

std::vector<TraceState> KeptStates(const std::vector<TraceState>& states, int64_t event_ms) {
  std::vector<TraceState> out;
  for (const auto& s : states) {
    if (s.at_ms >= event_ms - kTraceStatesMs) out.push_back(s);
  }
  return out;
}

std::vector<TracePerson> KeptPeople(const std::vector<TracePerson>& people, int64_t event_ms) {
  std::vector<const TracePerson*> in;
  for (const auto& p : people) {
    if (p.at_ms >= event_ms - kTraceBeforeMs && p.at_ms <= event_ms + kTraceAfterMs) in.push_back(&p);
  }
  const size_t step = StepFor(in.size(), kTracePeople);
  std::vector<TracePerson> out;
  for (size_t i = 0; i < in.size(); i += step) out.push_back(*in[i]);
  return out;
}

json::OrderedJson TraceDecisionJson(const TraceDecision& d) {
  json::OrderedJson j = {{"at_ms", d.at_ms},
                         {"state", lock::StateName(d.state)},
                         {"similarity", R3(d.similarity)},
                         {"detected", d.detected},
                         {"shift", R3(d.shift)},
                         {"iou", R3(d.iou)},
                         {"people", d.people},
                         {"nearest_m", R3(d.nearest_m)},
                         {"vehicles", d.vehicles},
                         {"night", d.night},
                         {"suspended", d.suspended},
                         {"brightness", std::isfinite(d.brightness) ? int64_t(std::round(d.brightness)) : 0},
                         {"refs", d.refs}};
  if (!d.obs.empty()) j["obs"] = d.obs;
  if (d.meters != 0) j["meters"] = R3(d.meters);
  if (d.iou_limit != 0) j["iou_limit"] = R3(d.iou_limit);
  if (d.min_meters != 0) j["min_meters"] = R3(d.min_meters);
  return j;
}

json::OrderedJson TraceDocument(const TraceInput& in) {
  json::OrderedJson doc = {{"event", in.kind}};
  if (in.lock) {
    const LockDef& def = *in.lock;
    doc["lock"] = {{"kind", def.kind},
                   {"shape", json::OrderedJson(def.shape)},
                   {"class", def.cls ? json::OrderedJson(*def.cls) : json::OrderedJson(nullptr)},
                   {"sensitivity", def.sensitivity},
                   {"triggers", TriggersJson(def.triggers)}};
  }
  json::OrderedJson params = {{"version", kTraceParamsVersion},
                              {"sensitivity", in.params.sensitivity},
                              {"base_sensitivity", in.params.base_sensitivity},
                              {"auto_tune_steps", in.params.auto_tune_steps}};
  if (const auto& c = in.window.conclusion) {
    if (c->same_threshold != 0) params["similarity_threshold"] = json::Float32(c->same_threshold);
    if (c->disp_threshold != 0) params["displacement_threshold"] = json::Float32(c->disp_threshold);
  }
  doc["params"] = std::move(params);
  if (in.window.conclusion) doc["conclusion"] = TraceDecisionJson(*in.window.conclusion);
  json::OrderedJson states = json::OrderedJson::array();
  for (const auto& s : in.states) states.push_back({{"state", s.state}, {"at_ms", s.at_ms}});
  doc["states"] = std::move(states);
  json::OrderedJson decisions = json::OrderedJson::array();
  for (const auto& d : in.window.kept) decisions.push_back(TraceDecisionJson(d));
  doc["decisions"] = std::move(decisions);
  json::OrderedJson people = json::OrderedJson::array();
  for (const auto& p : in.people) {
    people.push_back({{"at_ms", p.at_ms},
                      {"track_id", p.track_id},
                      {"state", p.state},
                      {"distance_m", std::isfinite(p.distance_m) ? p.distance_m : 0.0},
                      {"speed_mps", std::isfinite(p.speed_mps) ? p.speed_mps : 0.0}});
  }
  doc["people"] = std::move(people);
  if (in.track_id != 0) doc["track_id"] = in.track_id;
  if (!in.person_id.empty()) doc["person_id"] = in.person_id;
  return doc;
}

}  // namespace tavrel::locks

// The engine's appearance tracks: what it tells the look sink about each
// person event, and how a decision of the sink becomes the row's identity.
#include <algorithm>
#include <cmath>

#include "analysis/engine.h"
#include "base/json.h"
#include "vision/xcam/track_json.h"

namespace tavrel::analysis {
namespace pk = vision::pipeline::kind;
namespace {

// Three decimals, halves up: 0.12345 is 0.123, 0.9996 is 1.
double Score3(double v) { return std::trunc(v * 1000 + 0.5) / 1000; }

std::string LookIdentityJSON(const xcam::Decision& d) {
  json::Json out = {{"face", 0}, {"faces", 0}, {"by", d.person.empty() ? std::string() : d.by}};
  if (!d.person.empty()) {
    out["confidence"] = json::Float32(d.confidence);
    out["look_score"] = Score3(d.score);
    if (!d.from.empty()) out["from_did"] = d.from;
  }
  if (!d.hint.empty()) {
    out["hint_person_id"] = d.hint;
    out["hint_by"] = d.hint_by;
    out["hint_score"] = Score3(d.hint_score);
  }
  return json::Dump(out);
}

xcam::Point Foot(const vision::pipeline::Box& b) { return {(b.x0 + b.x1) / 2, b.y1}; }

// Appends the observation's looks to the track and takes its gait; whether
// it brought a look. A look or gait the look store could not read back (a
// NaN, a vector of another length) is left out here, where it would
// otherwise cost the whole track when stored. A long track is thinned as
// the pipeline thins its own list: every other look, the newest kept, so
// that each call's copy stays small; of an observation with more looks
// than a track keeps only the newest are read.
bool AddLooks(xcam::Track& t, const Observation& o) {
  const size_t before = t.samples.size();
  const size_t from = o.looks.size() - std::min(o.looks.size(), Engine::kLookSamples);
  for (size_t i = from; i < o.looks.size(); ++i)
    if (xcam::Storable(o.looks[i])) t.samples.push_back(o.looks[i]);
  const bool brought = t.samples.size() > before;
  while (t.samples.size() > Engine::kLookSamples) {
    std::vector<xcam::Sample> kept;
    kept.reserve(t.samples.size() / 2 + 1);
    for (size_t i = 0; i < t.samples.size(); i += 2) kept.push_back(std::move(t.samples[i]));
    if (t.samples.size() % 2 == 0) kept.push_back(std::move(t.samples.back()));
    t.samples = std::move(kept);
  }
  if (!o.gait.empty() && xcam::StorableGait(o.gait)) t.gait = o.gait;
  return brought;
}

}  // namespace

void Engine::SetLook(std::shared_ptr<LookSink> sink) {
  std::lock_guard obs(obs_mu_);
  look_ = std::move(sink);
}

void Engine::StartLook(OpenEvent& rec, const Observation& o, int64_t now_ms) {
  if (!look_) return;
  LookTrack& look = rec.look.emplace();
  xcam::Track& t = look.t;
  t.id = rec.ev.id;
  t.camera = o.camera;
  t.start_ns = t.end_ns = now_ms * 1'000'000;
  t.open = true;
  if (o.box) {
    t.entry = t.exit = Foot(*o.box);
    t.has_entry = t.has_exit = true;
  }
}

Engine::LookDecision Engine::LookUpdate(OpenEvent& rec, int64_t now_ms, bool final, const Observation& o) {
  if (!look_ || !rec.look) return {};
  LookTrack& look = *rec.look;
  xcam::Track& t = look.t;
  t.end_ns = now_ms * 1'000'000;
  t.open = !final;
  if (!o.path.empty()) {
    t.exit = {o.path.back().x, o.path.back().y};
    t.has_exit = true;
  }
  const bool brought = AddLooks(t, o);
  bool call = final || brought;
  if (o.kind == pk::kPersonIdentified && o.identity) {
    if (o.identity->by == "retrack") {
      t.person.clear();
      t.stranger = false;
    } else {
      t.person = o.identity->person_id;
      t.stranger = false;
      t.by = o.identity->by;
      look.applied = false;
    }
    call = true;
  } else if (o.kind == pk::kPersonUnresolved) {
    look.unresolved = true;
    if (!look.applied) {
      t.person.clear();
      t.stranger = false;
    }
    call = true;
  } else if (o.kind == pk::kStrangerConfirmed) {
    t.person.clear();
    t.stranger = true;
    look.applied = false;
    call = true;
  }
  if (!call) return {};
  look.last_call_ms = now_ms;
  LookDecision d = look_->Track(t, final);
  if (!t.person.empty() || t.stranger || !(look.unresolved || final) ||
      !(rec.ev.kind == "person_any" || look.applied)) {
    return {};
  }
  return d;
}

bool Engine::SetLook(OpenEvent& rec, const LookDecision& d) {
  if (!rec.look) return false;
  LookTrack& look = *rec.look;
  if (d.person.empty()) {
    if (d.hint.empty() || d.hint == look.hint) return false;
  } else {
    if (look.applied) return false;
    store::Event& ev = rec.ev;
    ev.kind = "person_known";
    ev.person_id = d.person;
    ev.group_ids = cfg_.person_groups ? cfg_.person_groups(d.person) : std::vector<std::string>{};
    ev.confidence = std::isfinite(d.confidence) ? d.confidence : 0.0f;
    look.applied = true;
  }
  look.hint = d.hint;
  rec.ev.identity = LookIdentityJSON(d);
  return true;
}

void Engine::ApplyLook(const OpenEventPtr& rec, int64_t now_ms, const LookDecision& d) {
  if (!SetLook(*rec, d)) return;
  if (!d.person.empty()) Occur(rec, "person_known", now_ms, nullptr);
  Save(*rec, now_ms, true);
  if (!d.person.empty()) Decided(*rec);
}

}  // namespace tavrel::analysis

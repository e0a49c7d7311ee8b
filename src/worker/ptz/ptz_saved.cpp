#include "worker/ptz/ptz_saved.h"

namespace tavrel::worker {
namespace {

provider::Position DecodePosition(const json::Json& value) {
  json::ObjectReader r(value);
  provider::Position p;
  p.pan = r.Required<double>("pan");
  p.tilt = r.Required<double>("tilt");
  p.known = r.Required<bool>("known");
  r.Finish();
  return p;
}

PtzSteps DecodeSteps(const json::Json& value) {
  if (!value.is_array() || value.size() != 2) throw json::DecodeError("json: steps are a list of two integers");
  PtzSteps s{json::AsInt64(value[0], "steps"), json::AsInt64(value[1], "steps")};
  // Far beyond any motor's travel; keeps the counting free of overflow.
  for (int64_t v : s) {
    if (v < -kMaxPtzSteps || v > kMaxPtzSteps) throw json::DecodeError("json: steps out of range");
  }
  return s;
}

PtzPreset DecodePreset(const json::Json& value) {
  json::ObjectReader r(value);
  PtzPreset p;
  p.id = r.Required<std::string>("id");
  p.name = r.Required<std::string>("name");
  p.at = DecodePosition(r.Required<json::Json>("position"));
  p.steps = DecodeSteps(r.Required<json::Json>("steps"));
  r.Finish();
  return p;
}

}  // namespace

std::string PtzKey(const std::string& did) { return "ptz:" + did; }

json::Json PositionJson(const provider::Position& p) { return {{"pan", p.pan}, {"tilt", p.tilt}, {"known", p.known}}; }

json::Json StepsJson(const PtzSteps& s) { return json::Json::array({s[0], s[1]}); }

json::Json PresetJson(const PtzPreset& p) {
  return {{"id", p.id}, {"name", p.name}, {"position", PositionJson(p.at)}, {"steps", StepsJson(p.steps)}};
}

json::Json EncodePtzSaved(const PtzSaved& s) {
  json::Json out = json::Json::object();
  if (s.home) out["home"] = PositionJson(*s.home);
  out["presets"] = json::Json::array();
  for (const auto& p : s.presets) out["presets"].push_back(PresetJson(p));
  if (s.auto_return_s) out["auto_return_s"] = *s.auto_return_s;
  out["steps_from_home"] = StepsJson(s.steps_from_home);
  return out;
}

PtzSaved DecodePtzSaved(const json::Json& value) {
  json::ObjectReader r(value);
  PtzSaved s;
  if (auto home = r.Raw("home")) s.home = DecodePosition(*home);
  for (const auto& item : r.Items("presets")) s.presets.push_back(DecodePreset(item));
  if (s.presets.size() > kMaxPtzPresets) throw json::DecodeError("json: too many presets");
  s.auto_return_s = r.Optional<int64_t>("auto_return_s");
  if (auto steps = r.Raw("steps_from_home")) s.steps_from_home = DecodeSteps(*steps);
  r.Finish();
  return s;
}

}  // namespace tavrel::worker

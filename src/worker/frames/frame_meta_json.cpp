#include "worker/frames/frame_meta_json.h"

#include <cmath>

#include "base/json.h"

namespace tavrel::worker {
namespace {

json::OrderedJson Floats(const float* v, size_t n) {
  json::OrderedJson out = json::OrderedJson::array();
  for (size_t i = 0; i < n; ++i) out.push_back(json::Float32(v[i]));
  return out;
}

json::OrderedJson ReadJson(const view::Estimate& e) {
  return {{"Valid", e.valid},
          {"Deg", json::Float32(e.deg)},
          {"SD", json::Float32(e.sd)},
          {"Conf", json::Float32(e.conf)},
          {"Legs", e.legs},
          {"Upright", e.upright},
          {"Why", e.why},
          {"ShoulderTorso", json::Float32(e.shoulder_torso)}};
}

// A number that a 32-bit float holds as a finite value.
float F32(const json::Json& v, std::string_view what) {
  const float f = static_cast<float>(json::AsDouble(v, what));
  if (!std::isfinite(f)) throw json::DecodeError("json: " + std::string(what) + " is not a finite number");
  return f;
}

template <size_t N>
std::array<float, N> FloatList(const json::Json& v, std::string_view what) {
  if (!v.is_array() || v.size() != N)
    throw json::DecodeError("json: " + std::string(what) + " needs " + std::to_string(N) + " numbers");
  std::array<float, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = F32(v[i], what);
  return out;
}

// A required member as raw JSON; DecodeError when it is absent or null.
json::Json Member(json::ObjectReader& r, std::string_view key) {
  auto v = r.Raw(key);
  if (!v) throw json::DecodeError("json: missing field \"" + std::string(key) + "\"");
  return std::move(*v);
}

view::Estimate ReadOf(json::Json v) {
  json::ObjectReader r(std::move(v));
  view::Estimate e;
  e.valid = r.Required<bool>("Valid");
  e.deg = F32(Member(r, "Deg"), "Deg");
  e.sd = F32(Member(r, "SD"), "SD");
  e.conf = F32(Member(r, "Conf"), "Conf");
  e.legs = r.Required<bool>("Legs");
  e.upright = r.Required<bool>("Upright");
  e.why = r.Required<std::string>("Why");
  e.shoulder_torso = F32(Member(r, "ShoulderTorso"), "ShoulderTorso");
  r.Finish();
  return e;
}

FrameMeta Decode(std::string_view text) {
  json::ObjectReader r(json::Parse(text));
  FrameMeta m;
  m.w = r.Required<int64_t>("w");
  m.h = r.Required<int64_t>("h");
  m.facing = r.Required<std::string>("facing");
  m.view = r.Required<std::string>("view");
  m.elev = F32(Member(r, "elev"), "elev");
  m.scene = F32(Member(r, "scene"), "scene");
  m.has = r.Required<std::vector<std::string>>("has");
  m.quality = r.Required<double>("quality");
  m.suggested = r.Required<bool>("suggested");
  m.reason = r.Required<std::string>("reason");
  m.snapshot = r.Optional<bool>("snapshot").value_or(false);
  m.frame_w = r.Required<int64_t>("frame_w");
  m.frame_h = r.Required<int64_t>("frame_h");
  m.box = FloatList<4>(Member(r, "box"), "box");
  m.crop = FloatList<4>(Member(r, "crop"), "crop");
  if (auto kp = r.Raw("kp")) {
    // Seventeen or none: the reader never makes another count, and a
    // bounded list keeps a damaged row from growing the frame.
    if (!kp->is_array() || kp->size() != vision::pose::kKeypointCount)
      throw json::DecodeError("json: kp needs 17 keypoints");
    for (const json::Json& p : *kp) {
      const auto t = FloatList<3>(p, "kp");
      m.kp.push_back({t[0], t[1], t[2]});
    }
  }
  m.yaw = F32(Member(r, "yaw"), "yaw");
  m.lean = F32(Member(r, "lean"), "lean");
  m.luma = F32(Member(r, "luma"), "luma");
  m.sat = F32(Member(r, "sat"), "sat");
  m.read = ReadOf(Member(r, "read"));
  r.Finish();
  return m;
}

}  // namespace

json::OrderedJson FrameMetaJson(const FrameMeta& m) {
  json::OrderedJson j;
  j["w"] = m.w;
  j["h"] = m.h;
  j["facing"] = m.facing;
  j["view"] = m.view;
  j["elev"] = json::Float32(m.elev);
  j["scene"] = json::Float32(m.scene);
  j["has"] = json::OrderedJson::array();
  for (const std::string& s : m.has) j["has"].push_back(s);
  j["quality"] = std::isfinite(m.quality) ? m.quality : 0.0;
  j["suggested"] = m.suggested;
  j["reason"] = m.reason;
  if (m.snapshot) j["snapshot"] = true;
  j["frame_w"] = m.frame_w;
  j["frame_h"] = m.frame_h;
  j["box"] = Floats(m.box.data(), m.box.size());
  j["crop"] = Floats(m.crop.data(), m.crop.size());
  if (!m.kp.empty()) {
    json::OrderedJson kp = json::OrderedJson::array();
    for (const auto& p : m.kp) kp.push_back({json::Float32(p.x), json::Float32(p.y), json::Float32(p.score)});
    j["kp"] = std::move(kp);
  }
  j["yaw"] = json::Float32(m.yaw);
  j["lean"] = json::Float32(m.lean);
  j["luma"] = json::Float32(m.luma);
  j["sat"] = json::Float32(m.sat);
  j["read"] = ReadJson(m.read);
  return j;
}

std::string FrameMetaText(const FrameMeta& m) { return json::Dump(FrameMetaJson(m)); }

std::optional<FrameMeta> ParseFrameMeta(std::string_view text) {
  try {
    return Decode(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tavrel::worker

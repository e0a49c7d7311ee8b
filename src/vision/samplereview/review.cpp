#include "vision/samplereview/review.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "vision/guided/steps.h"

namespace tavrel::samplereview {
namespace {

// Below this an accepted face is poor.
constexpr float kLowQuality = 0.3f;

bool In(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

bool Back(std::string_view label) { return In(label, {"back", "back_left", "back_right"}); }
bool Side(std::string_view label) { return In(label, {"left", "right", "side", "front_left", "front_right"}); }

// Halves away from zero.
float Round2(float x) { return float(std::round(double(x) * 100) / 100); }

bool Has(const std::vector<std::string>& flags, std::string_view f) {
  return std::find(flags.begin(), flags.end(), f) != flags.end();
}

}  // namespace

std::string BucketOf(const gallery::Sample& s) {
  const std::string label = s.guided ? s.guided->label : "";
  const int64_t step = s.guided ? s.guided->step : 0;
  if (s.type == "body") return Back(label) ? "body_back" : Side(label) ? "body_side" : "body_front";
  if (s.type == "gait") return "gait";
  if (s.type == "skeleton") {
    if (Back(label) || step == 9) return "skeleton_back";
    if (Side(label) || step == 8) return "skeleton_side";
    return "skeleton_front";
  }
  if (label == "right") return "face_right";
  if (label == "straight") return "face_front";
  if (label == "left") return "face_left";
  if (s.pose == "down") return "face_down";
  if (s.pose == "left") return "face_left";
  if (s.pose == "front") return "face_front";
  if (s.pose == "right") return "face_right";
  if (s.pose == "up") return "face_up";
  return "";
}

std::vector<std::string> FlagsOf(const gallery::Sample& s) {
  static const std::map<std::string_view, std::string_view> kReasonFlag = {
      {"too_blurry", "blurry"},          {"too_small", "small"},           {"too_dark", "dark"},
      {"overexposed", "overexposed"},    {"extreme_pose", "extreme_pose"}, {"no_face", "no_face"},
      {"no_person", "no_face"},          {"multiple_people", "no_face"},   {"duplicate", "duplicate"},
      {"unlike_person", "other_person"},
  };
  std::vector<std::string> flags;
  if (auto it = kReasonFlag.find(s.reason); it != kReasonFlag.end()) flags.emplace_back(it->second);
  if (s.status == "rejected") flags.emplace_back("rejected");
  if (s.status == "accepted" && s.type == "face" && s.quality < kLowQuality) flags.emplace_back("low_quality");
  return flags;
}

Review Of(std::vector<gallery::Sample> samples, const std::map<std::string, float>& consistency, float face_reject) {
  Review r;
  r.samples.reserve(samples.size());
  std::map<std::string, int> counts;
  for (gallery::Sample& sample : samples) {
    SampleView v{.sample = std::move(sample)};
    const gallery::Sample& s = v.sample;
    v.flags = FlagsOf(s);
    if (std::string b = BucketOf(s); !b.empty()) v.bucket = std::move(b);
    if (auto it = consistency.find(s.id); it != consistency.end()) {
      const float c = Round2(it->second);
      v.consistency = c;
      if (face_reject > c && !Has(v.flags, "other_person")) v.flags.emplace_back("other_person");
    }
    v.poor = s.status == "rejected" ||
             (s.status == "accepted" && (Has(v.flags, "low_quality") || Has(v.flags, "other_person")));
    if (v.poor) r.poor_ids.push_back(s.id);
    const bool counts_as_cover =
        (s.status == "accepted" && !v.poor) || ((s.type == "body" || s.type == "skeleton") && s.status == "pending");
    if (counts_as_cover && v.bucket) ++counts[*v.bucket];
    r.samples.push_back(std::move(v));
  }
  for (const guided::StepDef& row : guided::kSteps) {
    const int n = counts[std::string(row.key)];
    r.coverage.push_back({std::string(row.key), std::string(row.type), n, row.need, n >= row.need, row.essential});
  }
  return r;
}

std::vector<std::string> Review::Missing() const {
  std::vector<std::string> keys;
  for (const Coverage& c : coverage) {
    if (!c.done) keys.push_back(c.key);
  }
  return guided::RideAlong(keys);
}

void to_json(json::Json& j, const SampleView& v) {
  j = v.sample;
  j["bucket"] = v.bucket ? json::Json(*v.bucket) : json::Json(nullptr);
  j["consistency"] = v.consistency ? json::Json(json::Float32(*v.consistency)) : json::Json(nullptr);
  j["flags"] = v.flags;
  j["poor"] = v.poor;
  if (v.skeleton) j["skeleton"] = *v.skeleton;
}

namespace {

void WriteOverlay(json::Writer& w, const skeleton::Overlay& o) {
  w.BeginObject().Key("aspect").Double(json::Float32(o.aspect)).Key("frames").Int(o.frames);
  w.Key("infrared").Bool(o.infrared).Key("points").BeginArray();
  for (const skeleton::Point& p : o.points) {
    w.BeginArray().Double(json::Float32(p.x)).Double(json::Float32(p.y)).Double(json::Float32(p.score)).EndArray();
  }
  w.EndArray().Key("view").String(o.view).EndObject();
}

void OptionalText(json::Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}

}  // namespace

std::string OverlayJson(const skeleton::Overlay& o) {
  std::string out;
  json::Writer w(out);
  WriteOverlay(w, o);
  return out;
}

void WriteView(json::Writer& w, const SampleView& v, std::string_view skeleton_json) {
  // The members of to_json's tree in its order, which is sorted by key.
  const gallery::Sample& s = v.sample;
  w.BeginObject().Key("bucket");
  v.bucket ? w.String(*v.bucket) : w.Null();
  if (s.conflict_with) {
    w.Key("conflict_with").BeginObject().Key("person_id").String(s.conflict_with->person_id);
    w.Key("similarity").Double(s.conflict_with->similarity).EndObject();
  }
  w.Key("consistency");
  v.consistency ? w.Double(json::Float32(*v.consistency)) : w.Null();
  w.Key("created_at").Int(s.created_at).Key("expires_at");
  s.expires_at ? w.Int(*s.expires_at) : w.Null();
  w.Key("flags").BeginArray();
  for (const std::string& f : v.flags) w.String(f);
  w.EndArray();
  if (s.guided) {
    w.Key("guided").BeginObject();
    OptionalText(w, "label", s.guided->label);
    w.Key("session_id").String(s.guided->session).Key("step").Int(s.guided->step);
    OptionalText(w, "view", s.guided->view);
    w.EndObject();
  }
  w.Key("has_thumb").Bool(s.has_thumb).Key("id").String(s.id);
  OptionalText(w, "lighting", s.lighting);
  w.Key("masked").Bool(s.masked).Key("origin").String(s.origin).Key("person_id").String(s.person_id);
  w.Key("poor").Bool(v.poor);
  OptionalText(w, "pose", s.pose);
  w.Key("quality").Double(s.quality);
  OptionalText(w, "reason", s.reason);
  w.Key("size").Int(s.size);
  if (v.skeleton) {
    WriteOverlay(w.Key("skeleton"), *v.skeleton);
  } else if (!skeleton_json.empty()) {
    w.Key("skeleton").Raw(skeleton_json);
  }
  w.Key("source").String(s.source).Key("status").String(s.status).Key("type").String(s.type).EndObject();
}

void to_json(json::Json& j, const Coverage& c) {
  j = json::Json{{"key", c.key},   {"type", c.type}, {"count", c.count},
                 {"need", c.need}, {"done", c.done}, {"essential", c.essential}};
}

}  // namespace tavrel::samplereview

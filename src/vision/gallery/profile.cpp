#include "vision/gallery/profile.h"

#include <nlohmann/json.hpp>

#include "vision/gallery/queries.h"
#include "vision/gallery/store.h"

namespace tavrel::gallery {
namespace {

constexpr const char* kPoses[] = {"front", "left", "right", "up", "down"};
constexpr const char* kLighting[] = {"day", "dim", "infrared"};

}  // namespace

void to_json(json::Json& j, const SimilarPerson& s) {
  j = {{"person_id", s.person_id}, {"similarity", s.similarity}};
  if (!s.name.empty()) j["name"] = s.name;
}

void to_json(json::Json& j, const Profile& p) {
  j = {{"ready", p.ready},
       {"threshold", p.threshold},
       {"face",
        {{"accepted", p.face.accepted},
         {"prototypes", p.face.prototypes},
         {"masked", p.face.masked},
         {"poses", p.face.poses},
         {"lighting", p.face.lighting}}},
       {"body",
        {{"accepted", p.body.accepted},
         {"fresh", p.body.fresh},
         {"expires_at", p.body.expires_at ? json::Json(*p.body.expires_at) : json::Json(nullptr)}}},
       {"skeleton", {{"accepted", p.skeleton}}},
       {"gait", {{"accepted", p.gait}}},
       {"similar_people", json::Json::array()},
       {"suggestions", p.suggestions}};
  for (const auto& s : p.similar_people) j["similar_people"].push_back(s);
}

Profile Store::Profile(const std::string& person_id) {
  const ModelTag face = Tag("face"), body = Tag("body");
  gallery::Profile p;
  p.threshold = thresholds_.face_match;
  for (const char* k : kPoses) p.face.poses[k] = 0;
  for (const char* k : kLighting) p.face.lighting[k] = 0;
  json::Json similar;
  {
    Reader r = Read();
    PersonExists(*r, person_id);
    size_t distinct_poses = 0;
    for (const SampleRow& row : ListSampleRows(*r, person_id, "", "accepted")) {
      const Sample& s = row.sample;
      if (s.type == "face") {
        ++p.face.accepted;
        if (s.masked) ++p.face.masked;
        if (!s.pose.empty() && p.face.poses[s.pose]++ == 0) ++distinct_poses;
        if (!s.lighting.empty()) ++p.face.lighting[s.lighting];
      } else if (s.type == "body") {
        ++p.body.accepted;
      } else if (s.type == "skeleton") {
        ++p.skeleton;
      } else if (s.type == "gait") {
        ++p.gait;
      }
    }
    p.ready = p.face.accepted >= kReadyFaces && distinct_poses >= kReadyPoses;
    MapDb([&] {
      p.face.prototypes = *r->QueryInt(
          "SELECT COUNT(*) FROM prototypes WHERE person_id = ? AND variant = 'plain' AND model_name = ? AND "
          "model_version = ?",
          person_id, face.name, face.version);
      auto s = r->Query(
          "SELECT threshold, similar FROM profiles WHERE person_id = ? AND model_name = ? AND "
          "model_version = ?",
          person_id, face.name, face.version);
      if (s.Step()) {
        p.threshold = float(s.Real(0));
        similar = json::Json::parse(s.Text(1), nullptr, false);
        if (!similar.is_array()) throw Error(kErrDecrypt);
      }
      const int64_t now = clock_.NowMs();
      auto b = r->Query(
          "SELECT COUNT(*), MAX(MAX(expires_at, then_expires_at)) FROM body_samples WHERE person_id = ? AND "
          "model_name = ? AND model_version = ? AND MAX(expires_at, then_expires_at) > ?",
          person_id, body.name, body.version, now);
      if (b.Step()) {
        p.body.fresh = b.Int(0);
        if (!b.IsNull(1)) p.body.expires_at = b.Int(1) / 1000;
      }
    });
  }
  for (const auto& e : similar) {
    SimilarPerson sp;
    if (!e.is_object() || !e.contains("person_id") || !e["person_id"].is_string() || !e.contains("similarity") ||
        !e["similarity"].is_number()) {
      throw Error(kErrDecrypt);
    }
    sp.person_id = e["person_id"].get<std::string>();
    sp.similarity = e["similarity"].get<float>();
    try {
      sp.name = GetPerson(sp.person_id).name;
    } catch (const Error&) {
      // A similar person deleted since only loses the name.
    }
    p.similar_people.push_back(std::move(sp));
  }
  if (p.face.accepted < kReadyFaces) p.suggestions.push_back("face_more");
  for (const char* k : kPoses) {
    if (p.face.poses[k] == 0) p.suggestions.push_back(std::string("face_") + k);
  }
  for (const char* k : kLighting) {
    if (p.face.lighting[k] == 0) p.suggestions.push_back(std::string("face_") + k);
  }
  if (p.face.masked == 0) p.suggestions.push_back("face_masked_real");
  if (p.body.accepted == 0 && p.body.fresh == 0) p.suggestions.push_back("body");
  if (p.skeleton == 0) p.suggestions.push_back("skeleton");
  if (p.gait == 0) p.suggestions.push_back("gait_clip");
  return p;
}

}  // namespace tavrel::gallery

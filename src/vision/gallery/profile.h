// The enrolment report of one person that the phone app shows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fwd.h"

namespace tavrel::gallery {

struct SimilarPerson {
  std::string person_id;
  std::string name;  // filled by Profile only; empty when the person is gone
  float similarity = 0;
};

struct FaceCoverage {
  int64_t accepted = 0;
  int64_t prototypes = 0;  // plain, current face model
  int64_t masked = 0;
  std::map<std::string, int64_t> poses;     // "front", "left", "right", "up", "down" and any other seen
  std::map<std::string, int64_t> lighting;  // "day", "dim", "infrared" and any other seen
};

struct BodyCoverage {
  int64_t accepted = 0;
  int64_t fresh = 0;                  // live body samples of the current body model
  std::optional<int64_t> expires_at;  // Unix seconds of the latest expiry of those
};

struct Profile {
  bool ready = false;  // 8+ accepted face samples over 3+ distinct poses
  float threshold = 0;
  FaceCoverage face;
  BodyCoverage body;
  int64_t skeleton = 0;  // accepted
  int64_t gait = 0;      // accepted
  std::vector<SimilarPerson> similar_people;
  std::vector<std::string> suggestions;  // what to capture next, in a fixed order
};

void to_json(json::Json& j, const SimilarPerson& s);
void to_json(json::Json& j, const Profile& p);

}  // namespace tavrel::gallery

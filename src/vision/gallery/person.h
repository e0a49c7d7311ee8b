// People and groups as the API shows them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json_fwd.h"

namespace tavrel::gallery {

// A person's samples by status and type (rejected ones count nowhere).
struct Counts {
  int64_t face = 0, body = 0, skeleton = 0, gait = 0;  // accepted, by type
  int64_t auto_ = 0;                                   // accepted with origin "auto"
  int64_t pending = 0;
  int64_t conflict = 0;
  bool operator==(const Counts&) const = default;
};

// A person is ready for matching with this many accepted face samples over
// this many distinct poses.
inline constexpr int64_t kReadyFaces = 8;
inline constexpr size_t kReadyPoses = 3;

struct Person {
  std::string id;      // "per_" + 16 hex
  std::string name;    // in clear
  bool ready = false;  // 8+ accepted face samples over 3+ distinct poses
  Counts counts;
  int64_t consent_at = 0;  // Unix seconds
  int64_t created_at = 0;  // Unix seconds
};

inline constexpr char kFamilyGroupId[] = "grp_family";

struct Group {
  std::string id;               // "grp_" + 16 hex, or "grp_family"
  std::string name;             // in clear
  std::string kind;             // "family", "staff" or "custom"
  bool alerts_as_known = true;  // members count as known; always true for the family
  int64_t created_at = 0;       // Unix seconds
};

void to_json(json::Json& j, const Counts& c);
void to_json(json::Json& j, const Person& p);
void to_json(json::Json& j, const Group& g);

}  // namespace tavrel::gallery

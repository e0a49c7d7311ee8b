// The guided enrolment's step table: the nine coverage buckets a session
// collects, in the order every listing uses, with the cue and type orders
// that belong to it; and RideAlong, which turns a list of missing buckets
// into the list a session should collect.
//
// Constants and a pure function; safe from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::guided {

struct StepDef {
  std::string_view key;   // the bucket key
  std::string_view type;  // "face", "body" or "skeleton"
  int need = 0;           // captures that make the bucket done
  bool essential = false;
  std::string_view guide;  // instruction word shown for the bucket
  std::string_view cue;    // groups buckets collected with the same movement
  int step = 0;            // carried into each capture's guided label
  bool extra = false;      // rides along with others (skeleton records)
};

inline constexpr std::array<StepDef, 9> kSteps = {{
    {"face_front", "face", 4, true, "look_at_camera", "look_at_camera", 1, false},
    {"body_front", "body", 2, true, "look_at_camera", "look_at_camera", 2, false},
    {"skeleton_front", "skeleton", 2, false, "look_at_camera", "look_at_camera", 7, true},
    {"face_left", "face", 2, false, "turn_head_left", "turn_head_left", 3, false},
    {"face_right", "face", 2, false, "turn_head_right", "turn_head_right", 4, false},
    {"body_side", "body", 2, false, "turn_side", "turn_slowly", 5, false},
    {"skeleton_side", "skeleton", 2, false, "turn_side", "turn_slowly", 8, true},
    {"body_back", "body", 2, false, "turn_around", "turn_slowly", 6, false},
    {"skeleton_back", "skeleton", 2, false, "turn_around", "turn_slowly", 9, true},
}};

// The body turn comes before the head turns.
inline constexpr std::array<std::string_view, 4> kCueOrder = {"look_at_camera", "turn_slowly", "turn_head_left",
                                                              "turn_head_right"};
// Order of the per-type summary.
inline constexpr std::array<std::string_view, 3> kTypeOrder = {"face", "body", "skeleton"};

// The row of the key; null when none.
const StepDef* StepOf(std::string_view key);

// The given keys that are rows of the table, in table order (a key given
// twice comes out twice; others are dropped). A row that is not extra is
// always kept; an extra row only when its guide word is that of a given
// non-extra row, or when no given key is a non-extra row at all. So
// ["body_side", "skeleton_side", "skeleton_back"] keeps the first two:
// skeleton_back's guide "turn_around" belongs to body_back, not listed.
std::vector<std::string> RideAlong(const std::vector<std::string>& keys);

}  // namespace tavrel::guided

// Whom the coverage engine looks at: the people in view as the follower
// sees them and the follower's own state. The follower's steps are members
// of Coverage (target.cpp), since they read and mark the engine's verified
// tracks; this header holds the values they work on.
//
// Values only; the engine's rules on threads apply.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vision/img/rect.h"

namespace tavrel::guided {

// Colours of a person's clothes: a torso band and a leg band, 20 bins each.
struct Signature {
  std::array<float, 20> torso{}, legs{};
};

// One person of score at least 0.5 in the frame.
struct Seen {
  int det = 0;  // index into the frame's persons
  uint64_t track_id = 0;
  img::Rect box;  // frame fractions 0..1
  float score = 0;
  std::shared_ptr<const Signature> sig{};  // may be null
  std::string person_id{};                 // the recognised gallery person, may be empty
};

struct PickResult {
  int index = -1;  // into the list, -1 for none
  uint64_t track = 0;
  bool probing = false;
  bool operator==(const PickResult&) const = default;
};

struct TargetChange {
  bool restarted = false;  // captures existed and were dropped
  bool ok = false;
  bool operator==(const TargetChange&) const = default;
};

// How often the person was re-found, by way.
struct RefindCounts {
  int recognised = 0, appearance = 0, face = 0, swap = 0;
};

// The follower survives a restart of the engine by a target change.
struct Follower {
  bool active = false;  // a person is followed
  uint64_t track = 0;   // 0 after a swap until re-found
  bool chosen = false;  // by the user
  img::Rect last_box;
  int64_t last_at = 0;
  bool verified = false;
  std::optional<int64_t> search_from;  // since when the person is missing
  // When each track was last in view; entries older than the 3 s a choice
  // may look back are dropped, and at most kMaxSeenTracks are kept.
  std::vector<std::pair<uint64_t, int64_t>> seen;
  std::vector<Seen> people;  // everyone in the latest frame
  RefindCounts refound;
};

inline constexpr size_t kMaxSeenTracks = 64;

}  // namespace tavrel::guided

// The tracked objects of an event as the event's video shows them: the
// stored track paths of the event and of the rows merged into it, with the
// user's track labels applied.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "store/events.h"
#include "store/recording.h"
#include "store/store.h"
#include "vision/pipeline/observation.h"

namespace tavrel::worker {

// One stored point of a track path.
struct PathPoint {
  int64_t t_ms = 0;  // the path's start plus the point's offset
  double x = 0, y = 0;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Most points read from one path.
inline constexpr size_t kMaxPathPoints = 100'000;

// The points of a stored path text (a JSON array of points, each an array
// of seven numbers: offset ms, x, y, x0, y0, x1, y1); empty for any text
// that does not read so, or holds more than kMaxPathPoints.
std::vector<PathPoint> DecodePath(std::string_view points, int64_t start_ms);

// A path as stored: the text and the time of its first point (0 for none).
struct EncodedPath {
  std::string text = "[]";
  int64_t start_ms = 0;
};

// The stored text of the points, in order: [[t, x, y, x0, y0, x1, y1], ...]
// with t the offset from the first point in ms and each coordinate rounded
// half away from zero to 3 decimals, written in the shortest fixed form
// that reads back as that value ("-0" as "0"; a value that is not finite as
// 0). No spaces; "[]" for no points. DecodePath reads it back.
EncodedPath EncodePath(std::span<const vision::pipeline::PathPoint> points);

// The track objects of a clip part (never null): for each path with points
// inside the clip, {id, kind, label, person_id, samples}, with the owner's
// tags applied and the tracks tagged "not_a_person" left out. Store
// failures give an empty list.
json::OrderedJson TimelineTracks(store::Store& s, const store::EventClip& clip);

}  // namespace tavrel::worker

// The frame meta of an event frame as the `meta` column of event_frames
// stores it: JSON with the keys w, h, facing, view, elev, scene, has,
// quality, suggested, reason, snapshot (only when true), frame_w, frame_h,
// box, crop, kp (only when there are keypoints), yaw, lean, luma, sat and
// read (the view estimate with the keys Valid, Deg, SD, Conf, Legs,
// Upright, Why, ShoulderTorso). Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.h"
#include "worker/people/person_reading.h"

namespace tavrel::worker {

// 32-bit fields are written shortest (json::Float32); "has" is [] when empty.
json::OrderedJson FrameMetaJson(const FrameMeta& m);
std::string FrameMetaText(const FrameMeta& m);

// The stored text read back. Nothing for text that is not such an object:
// a missing or unknown key, a value of another type, a box or crop of other
// than 4 numbers, keypoints other than 17 triples, or a number that is not
// finite as a 32-bit float. Never throws.
std::optional<FrameMeta> ParseFrameMeta(std::string_view text);

}  // namespace tavrel::worker

// The skeleton record: the body pose seen in a skeleton sample's picture
// (17 COCO keypoints relative to the person's box, the box and crop in frame
// fractions, lighting, view and an optional pose sequence), and its JSON.
//
// The JSON is a file format other programs read: keys in the order of the
// fields below, float32 numbers in their shortest float32 text, lists that
// were never set written as null. Reading matches keys without regard to
// letter case, ignores unknown keys and takes null as unset.
//
// Values only; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"

namespace tavrel::skeleton {

inline constexpr std::string_view kFormat = "tavrel.skeleton/1";
inline constexpr std::string_view kLayout = "coco17";

// x, y and confidence; JSON: an array of three numbers.
struct Point {
  float x = 0, y = 0, score = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  int64_t w = 0, h = 0;
  bool operator==(const Size&) const = default;
};

// Fractions 0..1, far edges exclusive.
struct Box {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  float w() const { return x1 - x0; }
  float h() const { return y1 - y0; }
  bool operator==(const Box&) const = default;
};

// One pose of a sequence.
struct Frame {
  int64_t t_ms = 0;  // relative to captured_at_ms; negative before it
  Box box;
  std::optional<std::vector<Point>> keypoints;
  std::optional<float> body_yaw;  // left out when absent
  bool operator==(const Frame&) const = default;
};

struct Sequence {
  float fps = 0;
  std::optional<std::vector<Frame>> frames;  // oldest first
  bool operator==(const Sequence&) const = default;
};

struct Record {
  std::string format;          // kFormat
  std::string layout;          // kLayout
  std::string view;            // "front", "side", "back"
  std::string facing;          // finer facing; left out when empty
  std::string camera;          // left out when empty
  std::string session;         // "session_id"; left out when empty
  int64_t captured_at_ms = 0;  // Unix ms
  Size frame;                  // camera frame in pixels
  Box crop;                    // the part of the frame the picture shows
  Box box;                     // the person, frame fractions
  std::string lighting;        // "day", "dim", "infrared"
  bool infrared = false;       // lighting == "infrared"
  float luma = 0;              // 0..255
  float body_yaw = 0;          // degrees
  float lean = 0;              // the writer's own measure
  float score = 0;             // mean confidence of the counted joints
  int64_t joints_seen = 0;
  std::optional<std::vector<Point>> keypoints;  // relative to box (Normalize)
  Sequence sequence;
  std::string view_angle;     // left out when empty
  float elevation = 0;        // degrees; left out when 0
  float scene_elevation = 0;  // degrees; left out when 0
  bool operator==(const Record&) const = default;
};

// The record as an ordered JSON value, and as compact text.
json::OrderedJson ToJsonValue(const Record& r);
std::string ToJson(const Record& r);
// Throws json::DecodeError for text that is not a JSON object or holds a
// value of the wrong type for a known key.
Record FromJson(std::string_view text);

}  // namespace tavrel::skeleton

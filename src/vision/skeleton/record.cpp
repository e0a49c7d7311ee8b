#include "vision/skeleton/record.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace tavrel::skeleton {
namespace {

using json::Json;
using json::OrderedJson;

// A float32 as JSON: whole values as integers ("2", not "2.0"), others in
// their shortest float32 text.
OrderedJson Num(float v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15f) return int64_t(v);
  return json::Float32(v);
}

OrderedJson PointsJson(const std::optional<std::vector<Point>>& points) {
  if (!points) return nullptr;
  OrderedJson out = OrderedJson::array();
  for (const Point& p : *points) out.push_back(OrderedJson::array({Num(p.x), Num(p.y), Num(p.score)}));
  return out;
}

OrderedJson BoxJson(const Box& b) {
  return OrderedJson{{"x0", Num(b.x0)}, {"y0", Num(b.y0)}, {"x1", Num(b.x1)}, {"y1", Num(b.y1)}};
}

OrderedJson FrameJson(const Frame& f) {
  OrderedJson j{{"t_ms", f.t_ms}, {"box", BoxJson(f.box)}, {"keypoints", PointsJson(f.keypoints)}};
  if (f.body_yaw) j["body_yaw"] = Num(*f.body_yaw);
  return j;
}

// Members of an object found without regard to letter case; an exact match
// wins over another spelling. Null members count as absent.
class Members {
 public:
  Members(const Json& object, std::string_view what) : object_(object) {
    if (!object.is_object()) throw json::DecodeError("json: " + std::string(what) + " is not an object");
  }
  const Json* Find(std::string_view key) const {
    const Json* found = nullptr;
    for (const auto& [k, v] : object_.items()) {
      if (k == key) {
        found = &v;
        break;
      }
      if (found == nullptr && Fold(k) == key) found = &v;
    }
    return found != nullptr && !found->is_null() ? found : nullptr;
  }
  void Read(std::string_view key, std::string& out) const {
    if (const Json* v = Find(key)) out = json::AsString(*v, key);
  }
  void Read(std::string_view key, int64_t& out) const {
    if (const Json* v = Find(key)) out = json::AsInt64(*v, key);
  }
  void Read(std::string_view key, bool& out) const {
    if (const Json* v = Find(key)) out = json::AsBool(*v, key);
  }
  void Read(std::string_view key, float& out) const {
    if (const Json* v = Find(key)) out = Float(*v, key);
  }

  static float Float(const Json& v, std::string_view what) {
    double d = json::AsDouble(v, what);
    if (std::fabs(d) > std::numeric_limits<float>::max())
      throw json::DecodeError("json: " + std::string(what) + " is out of range");
    return float(d);
  }

 private:
  static std::string Fold(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    return out;
  }
  const Json& object_;
};

Box ReadBox(const Json& v, std::string_view what) {
  Members m(v, what);
  Box b;
  m.Read("x0", b.x0);
  m.Read("y0", b.y0);
  m.Read("x1", b.x1);
  m.Read("y1", b.y1);
  return b;
}

Size ReadSize(const Json& v) {
  Members m(v, "frame");
  Size s;
  m.Read("w", s.w);
  m.Read("h", s.h);
  return s;
}

std::vector<Point> ReadPoints(const Json& v) {
  if (!v.is_array()) throw json::DecodeError("json: keypoints is not a list");
  std::vector<Point> out;
  out.reserve(v.size());
  for (const Json& p : v) {
    if (!p.is_array()) throw json::DecodeError("json: keypoint is not a list");
    float xyz[3] = {0, 0, 0};
    // Like a fixed array of three: missing numbers stay 0, extra ones are ignored.
    for (size_t i = 0; i < 3 && i < p.size(); ++i) xyz[i] = p[i].is_null() ? 0 : Members::Float(p[i], "keypoint");
    out.push_back({xyz[0], xyz[1], xyz[2]});
  }
  return out;
}

Frame ReadFrame(const Json& v) {
  Members m(v, "frame");
  Frame f;
  m.Read("t_ms", f.t_ms);
  if (const Json* b = m.Find("box")) f.box = ReadBox(*b, "box");
  if (const Json* k = m.Find("keypoints")) f.keypoints = ReadPoints(*k);
  if (const Json* y = m.Find("body_yaw")) f.body_yaw = Members::Float(*y, "body_yaw");
  return f;
}

Sequence ReadSequence(const Json& v) {
  Members m(v, "sequence");
  Sequence s;
  m.Read("fps", s.fps);
  if (const Json* frames = m.Find("frames")) {
    if (!frames->is_array()) throw json::DecodeError("json: frames is not a list");
    s.frames.emplace();
    for (const Json& f : *frames) s.frames->push_back(ReadFrame(f));
  }
  return s;
}

}  // namespace

OrderedJson ToJsonValue(const Record& r) {
  OrderedJson j;
  j["format"] = r.format;
  j["layout"] = r.layout;
  j["view"] = r.view;
  if (!r.facing.empty()) j["facing"] = r.facing;
  if (!r.camera.empty()) j["camera"] = r.camera;
  if (!r.session.empty()) j["session_id"] = r.session;
  j["captured_at_ms"] = r.captured_at_ms;
  j["frame"] = OrderedJson{{"w", r.frame.w}, {"h", r.frame.h}};
  j["crop"] = BoxJson(r.crop);
  j["box"] = BoxJson(r.box);
  j["lighting"] = r.lighting;
  j["infrared"] = r.infrared;
  j["luma"] = Num(r.luma);
  j["body_yaw"] = Num(r.body_yaw);
  j["lean"] = Num(r.lean);
  j["score"] = Num(r.score);
  j["joints_seen"] = r.joints_seen;
  j["keypoints"] = PointsJson(r.keypoints);
  OrderedJson frames = nullptr;
  if (r.sequence.frames) {
    frames = OrderedJson::array();
    for (const Frame& f : *r.sequence.frames) frames.push_back(FrameJson(f));
  }
  j["sequence"] = OrderedJson{{"fps", Num(r.sequence.fps)}, {"frames", std::move(frames)}};
  if (!r.view_angle.empty()) j["view_angle"] = r.view_angle;
  if (r.elevation != 0) j["elevation"] = Num(r.elevation);
  if (r.scene_elevation != 0) j["scene_elevation"] = Num(r.scene_elevation);
  return j;
}

std::string ToJson(const Record& r) { return json::Dump(ToJsonValue(r)); }

Record FromJson(std::string_view text) {
  const Json doc = json::Parse(text);
  Members m(doc, "record");
  Record r;
  m.Read("format", r.format);
  m.Read("layout", r.layout);
  m.Read("view", r.view);
  m.Read("facing", r.facing);
  m.Read("camera", r.camera);
  m.Read("session_id", r.session);
  m.Read("captured_at_ms", r.captured_at_ms);
  if (const Json* v = m.Find("frame")) r.frame = ReadSize(*v);
  if (const Json* v = m.Find("crop")) r.crop = ReadBox(*v, "crop");
  if (const Json* v = m.Find("box")) r.box = ReadBox(*v, "box");
  m.Read("lighting", r.lighting);
  m.Read("infrared", r.infrared);
  m.Read("luma", r.luma);
  m.Read("body_yaw", r.body_yaw);
  m.Read("lean", r.lean);
  m.Read("score", r.score);
  m.Read("joints_seen", r.joints_seen);
  if (const Json* v = m.Find("keypoints")) r.keypoints = ReadPoints(*v);
  if (const Json* v = m.Find("sequence")) r.sequence = ReadSequence(*v);
  m.Read("view_angle", r.view_angle);
  m.Read("elevation", r.elevation);
  m.Read("scene_elevation", r.scene_elevation);
  return r;
}

}  // namespace tavrel::skeleton

#include "vision/xcam/track_json.h"

#include <algorithm>
#include <cmath>

#include "base/json.h"
#include "vision/xcam/json_fields.h"
#include "vision/xcam/time_text.h"

namespace tavrel::xcam {
namespace {

// Writes the member unless it is false.
void Put(json::OrderedJson& o, const char* key, bool v) {
  if (v) o[key] = v;
}

void PutText(json::OrderedJson& o, const char* record, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = TextJson(v, record, key);
}

void PutFloat(json::OrderedJson& o, const char* record, const char* key, float v) {
  json::OrderedJson j = FloatJson(v, record, key);  // refuses NaN before the zero test
  if (v != 0) o[key] = std::move(j);
}

void PutFloats(json::OrderedJson& o, const char* record, const char* key, const std::vector<float>& v, size_t size) {
  if (!v.empty()) o[key] = FloatsJson(v, record, key, {size});
}

bool Finite(float v) { return std::isfinite(v); }

bool Fits(std::span<const float> v, size_t size) {
  return (v.empty() || v.size() == size) && std::all_of(v.begin(), v.end(), Finite);
}

json::OrderedJson PointJson(Point p, const char* key) {
  return {{"x", FloatJson(p.x, "track", key)}, {"y", FloatJson(p.y, "track", key)}};
}

Point PointFromJson(const json::Json& v, const char* key) {
  if (v.is_null()) return {};
  FieldReader r(std::string("track: ") + key, v);
  Point p{r.Float("x"), r.Float("y")};
  r.Finish();
  return p;
}

}  // namespace

bool Storable(const Sample& s) {
  return Fits(s.deep, kDeepValues) && Fits(s.colour, kColourValues) && Fits(s.shape, kShapeValues) &&
         s.facing.size() <= kMaxText && s.view.size() <= kMaxText && Finite(s.box_h) && Finite(s.elev) &&
         Finite(s.scene) && Finite(s.shoulder_torso);
}

bool StorableGait(std::span<const float> gait) { return Fits(gait, kGaitValues); }

json::OrderedJson SampleJson(const Sample& s) {
  json::OrderedJson o;
  o["at"] = FormatTime(s.at_ns);
  PutFloats(o, "sample", "deep", s.deep, kDeepValues);
  PutFloats(o, "sample", "colour", s.colour, kColourValues);
  PutFloats(o, "sample", "shape", s.shape, kShapeValues);
  PutText(o, "sample", "facing", s.facing);
  PutFloat(o, "sample", "box_h", s.box_h);
  Put(o, "gray", s.gray);
  PutText(o, "sample", "view", s.view);
  PutFloat(o, "sample", "elev", s.elev);
  PutFloat(o, "sample", "scene", s.scene);
  PutFloat(o, "sample", "sh_torso", s.shoulder_torso);
  return o;
}

json::OrderedJson TrackJson(const Track& t) {
  json::OrderedJson o;
  o["id"] = TextJson(t.id, "track", "id");
  o["camera"] = TextJson(t.camera, "track", "camera");
  o["start"] = FormatTime(t.start_ns);
  o["end"] = FormatTime(t.end_ns);
  o["entry"] = PointJson(t.entry, "entry");
  o["exit"] = PointJson(t.exit, "exit");
  Put(o, "has_entry", t.has_entry);
  Put(o, "has_exit", t.has_exit);
  PutText(o, "track", "person", t.person);
  Put(o, "stranger", t.stranger);
  Put(o, "tagged", t.tagged);
  PutText(o, "track", "by", t.by);
  if (t.samples.size() > kMaxSamples) throw Error("xcam: track: \"samples\" has too many samples");
  if (!t.samples.empty()) {
    json::OrderedJson list = json::OrderedJson::array();
    for (const Sample& s : t.samples) list.push_back(SampleJson(s));
    o["samples"] = std::move(list);
  }
  PutFloats(o, "track", "gait", t.gait, kGaitValues);
  Put(o, "enrolled", t.enrolled);
  Put(o, "open", t.open);
  return o;
}

std::string WriteTrack(const Track& t) { return json::Dump(TrackJson(t)); }

Sample SampleFromJson(const json::Json& v) {
  FieldReader r("sample", v);
  Sample s;
  s.at_ns = r.Time("at");
  s.deep = r.Floats("deep", {kDeepValues});
  s.colour = r.Floats("colour", {kColourValues});
  s.shape = r.Floats("shape", {kShapeValues});
  s.facing = r.Text("facing");
  s.box_h = r.Float("box_h");
  s.gray = r.Bool("gray");
  s.view = r.Text("view");
  s.elev = r.Float("elev");
  s.scene = r.Float("scene");
  s.shoulder_torso = r.Float("sh_torso");
  r.Finish();
  return s;
}

Track TrackFromJson(const json::Json& v) {
  FieldReader r("track", v);
  Track t;
  t.id = r.Text("id");
  t.camera = r.Text("camera");
  t.start_ns = r.Time("start");
  t.end_ns = r.Time("end");
  if (t.end_ns < t.start_ns) r.Fail("end", "is before the start");
  t.entry = PointFromJson(r.Raw("entry"), "entry");
  t.exit = PointFromJson(r.Raw("exit"), "exit");
  t.has_entry = r.Bool("has_entry");
  t.has_exit = r.Bool("has_exit");
  t.person = r.Text("person");
  t.stranger = r.Bool("stranger");
  t.tagged = r.Bool("tagged");
  t.by = r.Text("by");
  json::Json samples = r.Raw("samples");
  if (!samples.is_null()) {
    if (!samples.is_array()) r.Fail("samples", "is not a list");
    if (samples.size() > kMaxSamples) r.Fail("samples", "has too many samples");
    for (const auto& s : samples) t.samples.push_back(SampleFromJson(s));
  }
  t.gait = r.Floats("gait", {kGaitValues});
  t.enrolled = r.Bool("enrolled");
  t.open = r.Bool("open");
  r.Finish();
  return t;
}

Track ReadTrack(std::string_view text) { return TrackFromJson(ParseRecord("track", text, kMaxTrackText)); }

}  // namespace tavrel::xcam

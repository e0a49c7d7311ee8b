#include "vision/xcam/status.h"

#include "base/json.h"
#include "vision/xcam/json_fields.h"
#include "vision/xcam/model_json.h"
#include "vision/xcam/time_text.h"

namespace tavrel::xcam {
namespace {

constexpr const char* kRecord = "status";
// Camera pairs, the same camera paired with itself included.
constexpr size_t kMaxPairs = kMaxCameras * (kMaxCameras + 1) / 2;
// A pair key is two camera ids and the bar between them.
constexpr size_t kMaxKey = 2 * kMaxText + 1;

int64_t Count(FieldReader& r, const char* key) {
  int64_t n = r.Int(key);
  if (n < 0) r.Fail(key, "is negative");
  return n;
}

double Share(FieldReader& r, const char* key) {
  double d = r.Double(key);
  if (d < 0) r.Fail(key, "is negative");
  return d;
}

// The items of a list member of at most max entries; none when missing.
std::vector<json::Json> ListOf(FieldReader& r, const char* key, size_t max) {
  json::Json v = r.Raw(key);
  if (v.is_null()) return {};
  if (!v.is_array()) r.Fail(key, "is not a list");
  if (v.size() > max) r.Fail(key, "has too many entries");
  return std::vector<json::Json>(v.begin(), v.end());
}

json::OrderedJson CameraJson(const CameraStatus& c) {
  json::OrderedJson o;
  o["did"] = c.camera;
  o["tracks"] = c.tracks;
  o["labelled"] = c.labelled;
  o["queries"] = c.queries;
  o["recall"] = DoubleJson(c.recall, kRecord, "recall");
  o["wrong"] = c.wrong;
  return o;
}

CameraStatus CameraFromJson(const json::Json& v) {
  FieldReader r("status: camera", v);
  CameraStatus c;
  c.camera = r.Text("did");
  c.tracks = Count(r, "tracks");
  c.labelled = Count(r, "labelled");
  c.queries = Count(r, "queries");
  c.recall = Share(r, "recall");
  c.wrong = Count(r, "wrong");
  r.Finish();
  return c;
}

json::OrderedJson PairJson(const PairStatus& p) {
  json::OrderedJson o;
  o["key"] = p.key;
  o["queries"] = p.queries;
  o["eligible"] = p.eligible;
  o["correct"] = p.correct;
  o["wrong"] = p.wrong;
  o["recall"] = DoubleJson(p.recall, kRecord, "recall");
  return o;
}

PairStatus PairFromJson(const json::Json& v) {
  FieldReader r("status: pair", v);
  PairStatus p;
  json::Json key = r.Raw("key");
  if (!key.is_null()) {
    if (!key.is_string()) r.Fail("key", "is not a text");
    p.key = key.get<std::string>();
    if (p.key.size() > kMaxKey) r.Fail("key", "is too long");
  }
  p.queries = Count(r, "queries");
  p.eligible = Count(r, "eligible");
  p.correct = Count(r, "correct");
  p.wrong = Count(r, "wrong");
  p.recall = Share(r, "recall");
  r.Finish();
  return p;
}

}  // namespace

json::OrderedJson StatusJson(const Status& s) {
  json::OrderedJson o;
  o["trained"] = FormatTime(s.trained_ns);
  o["tracks"] = s.tracks;
  o["labelled"] = s.labelled;
  o["enrolled"] = s.enrolled;
  o["people"] = s.people;
  o["day"] = OperatingPointJson(s.day);
  o["day_model"] = s.day_model;
  o["body"] = OperatingPointJson(s.body);
  o["body_hint"] = OperatingPointJson(s.body_hint);
  o["cameras"] = json::OrderedJson::array();
  for (const CameraStatus& c : s.cameras) o["cameras"].push_back(CameraJson(c));
  o["pairs"] = json::OrderedJson::array();
  for (const PairStatus& p : s.pairs) o["pairs"].push_back(PairJson(p));
  o["views"] = json::OrderedJson::array();
  for (const PairStatus& p : s.views) o["views"].push_back(PairJson(p));
  o["links"] = s.links;
  o["need_queries"] = s.need_queries;
  o["train_seconds"] = DoubleJson(s.train_seconds, kRecord, "train_seconds");
  return o;
}

Status StatusFromJson(const json::Json& v) {
  FieldReader r(kRecord, v);
  Status s;
  s.trained_ns = r.Time("trained");
  s.tracks = Count(r, "tracks");
  s.labelled = Count(r, "labelled");
  s.enrolled = Count(r, "enrolled");
  s.people = Count(r, "people");
  s.day = OperatingPointFromJson(r.Raw("day"));
  s.day_model = r.Text("day_model");
  if (!s.day_model.empty() && s.day_model != "learned" && s.day_model != "raw")
    r.Fail("day_model", "is neither \"learned\" nor \"raw\"");
  s.body = OperatingPointFromJson(r.Raw("body"));
  s.body_hint = OperatingPointFromJson(r.Raw("body_hint"));
  for (const json::Json& c : ListOf(r, "cameras", kMaxCameras)) s.cameras.push_back(CameraFromJson(c));
  for (const json::Json& p : ListOf(r, "pairs", kMaxPairs)) s.pairs.push_back(PairFromJson(p));
  for (const json::Json& p : ListOf(r, "views", kMaxPairs)) s.views.push_back(PairFromJson(p));
  s.links = Count(r, "links");
  s.need_queries = Count(r, "need_queries");
  s.train_seconds = Share(r, "train_seconds");
  r.Finish();
  return s;
}

}  // namespace tavrel::xcam

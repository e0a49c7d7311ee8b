#include "vision/xcam/model_json.h"

#include "base/json.h"
#include "vision/xcam/json_fields.h"
#include "vision/xcam/time_text.h"

namespace tavrel::xcam {
namespace {

constexpr const char* kRecord = "model";

// Lists never filled are written as null, as readers of every version take.
json::OrderedJson ListJson(const std::vector<float>& v, const char* key) {
  return v.empty() ? json::OrderedJson() : FloatsJson(v, kRecord, key);
}

json::OrderedJson RowsJson(const std::vector<std::vector<float>>& rows, const char* key) {
  if (rows.empty()) return nullptr;
  json::OrderedJson out = json::OrderedJson::array();
  for (const auto& r : rows) out.push_back(FloatsJson(r, kRecord, key));
  return out;
}

json::OrderedJson MeansJson(const std::map<std::string, std::vector<float>>& m, const char* key) {
  json::OrderedJson out = json::OrderedJson::object();
  for (const auto& [camera, v] : m) out[camera] = ListJson(v, key);
  return out;
}

json::OrderedJson BiasJson(const std::map<std::string, double>& m, const char* key) {
  json::OrderedJson out = json::OrderedJson::object();
  for (const auto& [name, v] : m) out[name] = DoubleJson(v, kRecord, key);
  return out;
}

template <size_t N>
json::OrderedJson DoublesJson(const std::optional<std::array<double, N>>& v, const char* key) {
  if (!v) return nullptr;
  json::OrderedJson out = json::OrderedJson::array();
  for (double x : *v) out.push_back(DoubleJson(x, kRecord, key));
  return out;
}

// Reads a list of exactly N finite doubles, or nothing from null.
template <size_t N>
std::optional<std::array<double, N>> DoublesOf(FieldReader& r, const char* key) {
  json::Json v = r.Raw(key);
  if (v.is_null()) return std::nullopt;
  if (!v.is_array() || v.size() != N) r.Fail(key, "is not a list of " + std::to_string(N) + " numbers");
  std::array<double, N> out;
  for (size_t i = 0; i < N; ++i) out[i] = DoubleOf(v[i], kRecord, key);
  return out;
}

std::vector<std::vector<float>> RowsOf(FieldReader& r, const char* key, int64_t dim) {
  json::Json v = r.Raw(key);
  if (v.is_null()) return {};
  if (!v.is_array()) r.Fail(key, "is not a list");
  if (v.size() > kMaxRows) r.Fail(key, "has too many rows");
  std::vector<std::vector<float>> rows;
  for (const auto& row : v) {
    rows.push_back(FloatsOf(row, kRecord, key));
    if (int64_t(rows.back().size()) != dim) r.Fail(key, "has a row of another length than its dimension");
  }
  return rows;
}

// A mean fits when it is empty or, once the dimension is known, has exactly
// its length.
bool MeanFits(const std::vector<float>& mean, int64_t dim) {
  return mean.empty() || dim == 0 || int64_t(mean.size()) == dim;
}

std::map<std::string, std::vector<float>> MeansOf(FieldReader& r, const char* key, int64_t dim) {
  json::Json v = r.Raw(key);
  std::map<std::string, std::vector<float>> out;
  if (v.is_null()) return out;
  if (!v.is_object()) r.Fail(key, "is not an object");
  if (v.size() > kMaxCameras) r.Fail(key, "has too many cameras");
  for (const auto& [camera, mean] : v.items()) {
    if (camera.size() > kMaxText) r.Fail(key, "has a camera id too long");
    std::vector<float> m = FloatsOf(mean, kRecord, key);
    if (!MeanFits(m, dim)) r.Fail(key, "has a mean of another length than its dimension");
    out[camera] = std::move(m);
  }
  return out;
}

std::map<std::string, double> BiasOf(FieldReader& r, const char* key) {
  json::Json v = r.Raw(key);
  std::map<std::string, double> out;
  if (v.is_null()) return out;
  if (!v.is_object()) r.Fail(key, "is not an object");
  if (v.size() > kMaxBiases) r.Fail(key, "has too many entries");
  for (const auto& [name, bias] : v.items()) {
    if (name.size() > 2 * kMaxText + 1) r.Fail(key, "has a key too long");
    out[name] = DoubleOf(bias, kRecord, key);
  }
  return out;
}

int64_t Count(FieldReader& r, const char* key) {
  int64_t n = r.Int(key);
  if (n < 0) r.Fail(key, "is negative");
  return n;
}

int64_t Dim(FieldReader& r, const char* key) {
  int64_t n = r.Int(key);
  if (n < 0 || n > int64_t(kMaxVector)) r.Fail(key, "is out of range");
  return n;
}

// The features each kind uses: all for "day", shape, gait, camera, view and
// elevation for "body".
std::array<bool, kFeatures> UseOf(const std::string& kind) {
  std::array<bool, kFeatures> use{};
  for (size_t i = kind == "body" ? 3 : 0; i < kFeatures; ++i) use[i] = true;
  return use;
}

}  // namespace

json::OrderedJson OperatingPointJson(const OperatingPoint& p) {
  const char* r = "operating point";
  json::OrderedJson o;
  o["ready"] = p.ready;
  o["appearance"] = DoubleJson(p.appearance, r, "appearance");
  o["app_margin"] = DoubleJson(p.app_margin, r, "app_margin");
  o["handoff"] = DoubleJson(p.handoff, r, "handoff");
  o["handoff_margin"] = DoubleJson(p.handoff_margin, r, "handoff_margin");
  o["queries"] = p.queries;
  o["eligible"] = p.eligible;
  o["correct"] = p.correct;
  o["wrong"] = p.wrong;
  o["recall"] = DoubleJson(p.recall, r, "recall");
  o["far"] = DoubleJson(p.far, r, "far");
  o["far_upper"] = DoubleJson(p.far_upper, r, "far_upper");
  if (!p.why.empty()) o["why"] = p.why;
  return o;
}

OperatingPoint OperatingPointFromJson(const json::Json& v) {
  OperatingPoint p;
  if (v.is_null()) return p;
  FieldReader r("model: operating point", v);
  p.ready = r.Bool("ready");
  p.appearance = r.Double("appearance");
  p.app_margin = r.Double("app_margin");
  p.handoff = r.Double("handoff");
  p.handoff_margin = r.Double("handoff_margin");
  p.queries = r.Int("queries");
  p.eligible = r.Int("eligible");
  p.correct = r.Int("correct");
  p.wrong = r.Int("wrong");
  p.recall = r.Double("recall");
  p.far = r.Double("far");
  p.far_upper = r.Double("far_upper");
  p.why = r.Text("why");
  r.Finish();
  return p;
}

json::OrderedJson ModelJson(const Model& m) {
  json::OrderedJson o;
  o["version"] = m.version;
  o["kind"] = m.kind;
  o["trained"] = FormatTime(m.trained_ns);
  o["deep_dim"] = m.deep_dim;
  o["col_dim"] = m.col_dim;
  o["cam_deep"] = MeansJson(m.cam_deep, "cam_deep");
  o["cam_col"] = MeansJson(m.cam_col, "cam_col");
  o["all_deep"] = ListJson(m.all_deep, "all_deep");
  o["all_col"] = ListJson(m.all_col, "all_col");
  o["deep_proj"] = RowsJson(m.deep_proj, "deep_proj");
  o["col_proj"] = RowsJson(m.col_proj, "col_proj");
  o["shape_std"] = ListJson(m.shape_std, "shape_std");
  o["gait_std"] = ListJson(m.gait_std, "gait_std");
  o["use"] = m.use;
  o["weights"] = DoublesJson(m.weights, "weights");
  o["pair_bias"] = BiasJson(m.pair_bias, "pair_bias");
  o["view_bias"] = BiasJson(m.view_bias, "view_bias");
  o["feat_mean"] = DoublesJson(m.feat_mean, "feat_mean");
  o["op"] = OperatingPointJson(m.op);
  o["hint"] = OperatingPointJson(m.hint);
  o["tracks"] = m.tracks;
  o["labelled"] = m.labelled;
  o["enrolled"] = m.enrolled;
  o["people"] = m.people;
  o["pairs"] = m.pairs;
  o["positive"] = m.positive;
  if (m.raw) o["raw"] = true;
  return o;
}

std::string WriteModel(const Model& m) { return json::Dump(ModelJson(m)); }

Model ModelFromJson(const json::Json& v) {
  FieldReader r(kRecord, v);
  Model m;
  m.version = r.Int("version");
  if (m.version != 3) r.Fail("version", "is not 3");
  m.kind = r.Text("kind");
  if (m.kind != "day" && m.kind != "body") r.Fail("kind", "is neither \"day\" nor \"body\"");
  m.trained_ns = r.Time("trained");
  m.deep_dim = Dim(r, "deep_dim");
  m.col_dim = Dim(r, "col_dim");
  m.cam_deep = MeansOf(r, "cam_deep", m.deep_dim);
  m.cam_col = MeansOf(r, "cam_col", m.col_dim);
  m.all_deep = r.Floats("all_deep");
  if (!MeanFits(m.all_deep, m.deep_dim)) r.Fail("all_deep", "has another length than its dimension");
  m.all_col = r.Floats("all_col");
  if (!MeanFits(m.all_col, m.col_dim)) r.Fail("all_col", "has another length than its dimension");
  m.deep_proj = RowsOf(r, "deep_proj", m.deep_dim);
  m.col_proj = RowsOf(r, "col_proj", m.col_dim);
  m.shape_std = r.Floats("shape_std", {6});
  m.gait_std = r.Floats("gait_std", {4});
  json::Json use = r.Raw("use");
  if (!use.is_null()) {
    if (!use.is_array() || use.size() != kFeatures) r.Fail("use", "is not a list of 8 booleans");
    for (size_t i = 0; i < kFeatures; ++i) {
      if (!use[i].is_boolean()) r.Fail("use", "is not a list of 8 booleans");
      m.use[i] = use[i].get<bool>();
    }
  }
  m.weights = DoublesOf<kFeatures + 1>(r, "weights");
  m.pair_bias = BiasOf(r, "pair_bias");
  m.view_bias = BiasOf(r, "view_bias");
  m.feat_mean = DoublesOf<kFeatures>(r, "feat_mean");
  m.op = OperatingPointFromJson(r.Raw("op"));
  m.hint = OperatingPointFromJson(r.Raw("hint"));
  m.tracks = Count(r, "tracks");
  m.labelled = Count(r, "labelled");
  m.enrolled = Count(r, "enrolled");
  m.people = Count(r, "people");
  m.pairs = Count(r, "pairs");
  m.positive = Count(r, "positive");
  m.raw = r.Bool("raw");
  r.Finish();
  if (m.raw) {
    if (m.kind != "day") r.Fail("raw", "is set on a body model");
    return m;
  }
  // What Prob and Embed rely on in a learned model.
  if (!m.weights) r.Fail("weights", "is missing");
  if (!m.feat_mean) r.Fail("feat_mean", "is missing");
  if (m.use != UseOf(m.kind)) r.Fail("use", "does not fit the kind");
  if (m.kind == "body" && (!m.deep_proj.empty() || !m.col_proj.empty())) r.Fail("deep_proj", "is set on a body model");
  if (m.kind == "day" && m.deep_dim > 0 && m.deep_proj.empty()) r.Fail("deep_proj", "is missing");
  if (m.kind == "day" && m.col_dim > 0 && m.col_proj.empty()) r.Fail("col_proj", "is missing");
  return m;
}

Model ReadModel(std::string_view text) { return ModelFromJson(ParseRecord("model", text, kMaxModelText)); }

}  // namespace tavrel::xcam

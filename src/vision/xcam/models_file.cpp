#include "vision/xcam/models_file.h"

#include "base/json.h"
#include "vision/xcam/graph_json.h"
#include "vision/xcam/json_fields.h"
#include "vision/xcam/look_keys.h"
#include "vision/xcam/model_json.h"

namespace tavrel::xcam {
namespace {

constexpr const char* kRecord = "models";

// The model of the member, or null when it is absent or of another version.
std::shared_ptr<const Model> ModelOf(FieldReader& r, const char* key) {
  json::Json v = r.Raw(key);
  if (v.is_null()) return nullptr;
  if (v.is_object()) {
    auto version = v.find("version");
    if (version == v.end() || !version->is_number_integer() || version->get<int64_t>() != 3) return nullptr;
  }
  auto m = std::make_shared<Model>(ModelFromJson(v));
  if (m->kind != key) r.Fail(key, "is not a " + std::string(key) + " model");
  return m;
}

}  // namespace

std::string WriteSaved(const Saved& s) {
  json::OrderedJson o = json::OrderedJson::object();
  if (s.day) o["day"] = ModelJson(*s.day);
  if (s.body) o["body"] = ModelJson(*s.body);
  if (s.graph) o["graph"] = GraphJson(*s.graph);
  if (s.stats) o["stats"] = *s.stats;
  return json::Dump(o);
}

Saved ReadSaved(std::string_view text) {
  FieldReader r(kRecord, ParseRecord(kRecord, text, kMaxModelsFile));
  Saved s;
  s.day = ModelOf(r, "day");
  s.body = ModelOf(r, "body");
  if (json::Json g = r.Raw("graph"); !g.is_null()) s.graph = std::make_shared<Graph>(GraphFromJson(g));
  if (json::Json st = r.Raw("stats"); !st.is_null()) {
    if (!st.is_object()) r.Fail("stats", "is not an object");
    s.stats = std::make_shared<json::Json>(std::move(st));
  }
  r.Finish();
  return s;
}

base::Bytes SealModels(std::span<const uint8_t> gallery_key, const Saved& s) {
  LookKey key(gallery_key, look_labels::kModels);
  return key.Seal(base::AsBytes(WriteSaved(s)), look_labels::kModelsData);
}

Saved OpenModels(std::span<const uint8_t> gallery_key, std::span<const uint8_t> sealed) {
  LookKey key(gallery_key, look_labels::kModels);
  if (sealed.size() > kMaxModelsFile) throw Error("xcam: models: too large");
  return ReadSaved(base::AsText(key.Open(sealed, look_labels::kModelsData)));
}

}  // namespace tavrel::xcam

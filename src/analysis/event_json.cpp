#include "analysis/event_json.h"

#include "base/json.h"

namespace tavrel::analysis {
namespace {

json::Json RunJSON(const store::ActionRun& run) {
  json::Json out = {{"kind", run.kind}, {"ok", run.ok}, {"at", run.at_ms / 1000}, {"duration_ms", run.duration_ms}};
  if (!run.rule_id.empty()) out["rule_id"] = run.rule_id;
  if (!run.name.empty()) out["name"] = run.name;
  if (run.status != 0) out["status"] = run.status;
  if (!run.error.empty()) out["error"] = run.error;
  if (!run.fallback.empty()) out["fallback"] = run.fallback;
  return out;
}

std::string NameOrEmpty(const NameOf& name_of, const std::string& id) { return name_of ? name_of(id) : std::string(); }

}  // namespace

// The identity column is written by the engine, but rows outlive versions
// and disks fail: what does not parse shows as no identity.
json::Json StoredIdentity(const std::string& text) {
  if (text.empty()) return nullptr;
  try {
    return json::Parse(text);
  } catch (const std::exception&) {
    return nullptr;
  }
}

json::Json EventJSON(const store::Event& row, const std::vector<store::ActionRun>* runs, const NameOf& camera_name,
                     const NameOf& person_name) {
  std::string camera = NameOrEmpty(camera_name, row.did);
  json::Json person = nullptr;
  if (!row.person_id.empty()) {
    person = {{"id", row.person_id}};
    if (std::string name = NameOrEmpty(person_name, row.person_id); !name.empty()) person["name"] = std::move(name);
  }
  // Member by member: an initializer list copies every value once more,
  // and this object is built for every event published and listed.
  json::Json out = json::Json::object();
  out["id"] = row.id;
  out["kind"] = row.kind;
  out["did"] = row.did;
  out["camera"] = camera.empty() ? row.did : std::move(camera);
  out["start"] = row.start_ms / 1000;
  out["end"] = row.end_ms / 1000;
  out["start_ms"] = row.start_ms;
  out["end_ms"] = row.end_ms;
  out["open"] = row.open;
  out["confidence"] = json::Float32(row.confidence);
  out["masked"] = row.masked;
  out["person"] = std::move(person);
  out["groups"] = json::Json::array();
  out["identity"] = StoredIdentity(row.identity);
  out["label"] = row.label;
  out["pinned"] = row.pinned;
  out["snapshot_url"] = row.snapshot.empty() ? json::Json(nullptr) : json::Json("/v1/events/" + row.id + "/snapshot");
  out["clip"] = nullptr;
  out["lock"] = nullptr;
  for (const auto& g : row.group_ids) out["groups"].push_back(g);
  if (runs != nullptr) {
    json::Json list = json::Json::array();
    for (const auto& run : *runs) list.push_back(RunJSON(run));
    out["actions"] = std::move(list);
  }
  return out;
}

}  // namespace tavrel::analysis

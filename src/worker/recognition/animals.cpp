#include "worker/recognition/animals.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>

#include "analysis/service.h"
#include "base/coco.h"
#include "base/json.h"
#include "base/log.h"
#include "rules/rule.h"
#include "rules/rule_json.h"
#include "store/cameras.h"
#include "store/events.h"
#include "store/locks.h"
#include "store/zones.h"

namespace tavrel::worker {
namespace {

using Labels = std::vector<std::string>;

void AddNew(Labels& to, const Labels& labels) {
  for (const auto& l : labels) {
    if (std::find(to.begin(), to.end(), l) == to.end()) to.push_back(l);
  }
}

// Automations that ask for animals without naming any get these.
Labels DefaultLabels() { return Labels(rules::kDefaultAnimals.begin(), rules::kDefaultAnimals.end()); }

// The classes of the fixed list that occur in any of the lists, in the
// list's order.
Labels ClassesIn(std::initializer_list<const Labels*> lists) {
  Labels out;
  for (std::string_view c : base::kAnimalLabels) {
    for (const Labels* l : lists) {
      if (std::find(l->begin(), l->end(), c) != l->end()) {
        out.emplace_back(c);
        break;
      }
    }
  }
  return out;
}

// A member that is present and not null.
const json::Json* Member(const json::Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

bool Flag(const json::Json& object, std::string_view key) {
  const json::Json* v = Member(object, key);
  return v != nullptr && json::AsBool(*v, key);
}

// A list member's items; none when absent or null. Throws for a value of
// another type, which makes the definition undecodable.
const json::Json& Items(const json::Json& object, std::string_view key) {
  static const json::Json kNone = json::Json::array();
  const json::Json* v = Member(object, key);
  if (v == nullptr) return kNone;
  if (!v->is_array()) throw json::DecodeError("json: \"" + std::string(key) + "\" is not a list");
  return *v;
}

const json::Json& Object(const json::Json& value, std::string_view what) {
  if (!value.is_object()) throw json::DecodeError("json: " + std::string(what) + " is not an object");
  return value;
}

// f's result; none when it throws: rows and definitions that cannot be
// read are skipped without a word.
template <class F>
auto Try(F&& f) -> std::optional<decltype(f())> {
  try {
    return f();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void AddRules(store::Store& s, AutomationLabels& out) {
  const auto rows = Try([&] { return store::Rules(s); });
  if (!rows) return;
  for (const auto& row : *rows) {
    const auto rule = Try([&] { return rules::Unmarshal(row.definition); });
    if (!rule || !rule->enabled || rule->trigger.kind != "animal") continue;
    const Labels labels = rule->trigger.labels.empty() ? DefaultLabels() : rule->trigger.labels;
    if (rule->cameras.empty()) AddNew(out.every_camera, labels);
    for (const auto& did : rule->cameras) AddNew(out.by_camera[did], labels);
  }
}

// The labels the zone's enabled watch rules ask for and the cameras it
// binds; none for a disabled zone. Throws for a definition that does not
// decode.
std::pair<Labels, Labels> ZoneAnimals(const std::string& definition) {
  const json::Json zone = json::Parse(definition);
  Object(zone, "a zone");
  Labels labels, cameras;
  if (!Flag(zone, "enabled")) return {};
  for (const auto& rule : Items(zone, "rules")) {
    if (!Flag(Object(rule, "a watch rule"), "enabled")) continue;
    const json::Json* objects = Member(rule, "objects");
    if (objects == nullptr) continue;
    const json::Json* animals = Member(Object(*objects, "objects"), "animals");
    if (animals == nullptr) continue;
    const json::Json* named = Member(Object(*animals, "animals"), "labels");
    // Absent labels ask for the defaults; an empty list asks for none.
    AddNew(labels, named == nullptr ? DefaultLabels() : json::Convert<Labels>(*named, "labels"));
  }
  for (const auto& binding : Items(zone, "did_zones")) {
    const json::Json* did = Member(Object(binding, "a binding"), "did");
    if (did != nullptr) cameras.push_back(json::AsString(*did, "did"));
  }
  return {labels, cameras};
}

void AddZones(store::Store& s, AutomationLabels& out) {
  const auto rows = Try([&] { return store::Zones(s); });
  if (!rows) return;
  for (const auto& row : *rows) {
    const auto got = Try([&] { return ZoneAnimals(row.definition); });
    if (!got || got->first.empty()) continue;
    for (const auto& did : got->second) AddNew(out.by_camera[did], got->first);
  }
}

// The list the migration replaces: missing or null, or exactly two
// elements that, as strings (others count as ""), sort to cat and dog.
bool FormerDefault(const json::OrderedJson& detect) {
  auto it = detect.find("animals");
  if (it == detect.end() || it->is_null()) return true;
  if (!it->is_array() || it->size() != 2) return false;
  Labels got;
  for (const auto& v : *it) got.push_back(v.is_string() ? v.get<std::string>() : "");
  std::sort(got.begin(), got.end());
  return got == Labels{"cat", "dog"};
}

// Whether the camera's settings were rewritten.
bool Migrate(store::Store& s, const std::string& did) {
  try {
    const std::string text = store::GetTracking(s, did);
    if (text.empty()) return false;
    json::Parse(text);  // the system's limits (depth, NUL) before the ordered read
    // Ordered, so the other members are written back as they stood.
    json::OrderedJson doc = json::OrderedJson::parse(text);
    if (!doc.is_object()) return false;
    auto detect = doc.find("detect");
    if (detect == doc.end() || !detect->is_object() || !FormerDefault(*detect)) return false;
    (*detect)["animals"] = json::OrderedJson::array();
    store::SetTracking(s, did, json::Dump(doc));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

AutomationLabels AutomationAnimals(store::Store& s) {
  AutomationLabels out;
  AddRules(s, out);
  AddZones(s, out);
  return out;
}

std::vector<std::string> AutomationAnimalsOf(store::Store& s, const std::string& did) {
  const AutomationLabels a = AutomationAnimals(s);
  static const Labels kNone;
  auto it = a.by_camera.find(did);
  return ClassesIn({&a.every_camera, it == a.by_camera.end() ? &kNone : &it->second});
}

std::vector<std::string> EffectiveAnimals(store::Store& s, const std::string& did,
                                          const std::vector<std::string>& own) {
  const Labels automations = AutomationAnimalsOf(s, did);
  return ClassesIn({&own, &automations});
}

void MigrateAnimalsOptIn(store::Store& s) {
  std::vector<store::Camera> cameras;
  try {
    if (!s.Meta(kAnimalsOptInKey).empty()) return;
    cameras = store::Cameras(s);
  } catch (const std::exception&) {
    return;  // tried again at the next start
  }
  int64_t changed = 0;
  for (const auto& c : cameras) changed += Migrate(s, c.did) ? 1 : 0;
  try {
    s.SetMeta(kAnimalsOptInKey, "1");
  } catch (const std::exception& e) {
    log::Warn("animals opt-in not recorded", {{"kind", KindOf(e)}});
    return;
  }
  log::Info("animals: tracked only for automations now", {{"cameras_changed", changed}});
}

void ApplyAnimals(store::Store& s, const SetAnimalsFn& set_animals, const analysis::TrackingFn& tracking) {
  if (!set_animals || !tracking) return;
  const auto cameras = Try([&] { return store::Cameras(s); });
  if (!cameras) return;
  for (const auto& c : *cameras) {
    auto got = Try([&] { return tracking(c.did); });  // a throw counts as not found
    if (!got || !got->second) continue;
    set_animals(c.did, got->first.enabled ? std::move(got->first.animals) : Labels{});
  }
}

void ApplyAnimals(store::Store& s, analysis::Service* service, const analysis::TrackingFn& tracking) {
  if (service == nullptr || !service->Running()) return;
  ApplyAnimals(
      s,
      [service](const std::string& did, std::vector<std::string> labels) {
        service->SetAnimals(did, std::move(labels));
      },
      tracking);
}

}  // namespace tavrel::worker

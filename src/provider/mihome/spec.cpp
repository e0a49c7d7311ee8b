#include "provider/mihome/spec.h"

#include <map>

#include "base/json.h"

namespace tavrel::provider::mihome {
namespace {

std::string Text(const json::Json& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return "";
  if (!it->is_string()) throw json::DecodeError("mihome: MIoT spec: " + std::string(key) + " is not text");
  return it->get<std::string>();
}

int64_t Int(const json::Json& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) throw json::DecodeError("mihome: MIoT spec: " + std::string(key) + " is not an integer");
  return it->get<int64_t>();
}

// The list under key (empty when absent); each entry must be an object
// unless `texts`.
const json::Json& List(const json::Json& o, std::string_view key) {
  static const json::Json kEmpty = json::Json::array();
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return kEmpty;
  if (!it->is_array()) throw json::DecodeError("mihome: MIoT spec: " + std::string(key) + " is not a list");
  return *it;
}

const json::Json& Obj(const json::Json& v) {
  if (!v.is_object()) throw json::DecodeError("mihome: MIoT spec: a list entry is not an object");
  return v;
}

template <typename T>
const T* Named(const std::vector<T>& items, std::string_view name) {
  for (const auto& item : items)
    if (SpecName(item.type) == name) return &item;
  return nullptr;
}

}  // namespace

std::string_view SpecName(std::string_view type) {
  std::string_view rest = type;
  for (int field = 0; field < 3; ++field) {
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return type;
    rest.remove_prefix(colon + 1);
  }
  return rest.substr(0, rest.find(':'));
}

bool SpecProperty::Readable() const {
  std::string joined;
  for (const auto& a : access) joined += (joined.empty() ? "" : ",") + a;
  return joined.find("read") != std::string::npos;
}

const SpecProperty* SpecService::Property(std::string_view name) const { return Named(properties, name); }
const SpecAction* SpecService::Action(std::string_view name) const { return Named(actions, name); }
const SpecService* Spec::Service(std::string_view name) const { return Named(services, name); }

Spec ParseSpec(std::string_view text) {
  const json::Json doc = json::Parse(text);
  if (!doc.is_object()) throw json::DecodeError("mihome: MIoT spec is not a JSON object");
  Spec spec{Text(doc, "model"), Text(doc, "type"), Int(doc, "fetched_at"), {}};
  for (const auto& sv : List(doc, "services")) {
    SpecService s{Int(Obj(sv), "iid"), Text(sv, "type"), {}, {}};
    for (const auto& pv : List(sv, "properties")) {
      SpecProperty p{Int(Obj(pv), "iid"), Text(pv, "type"), Text(pv, "format"), {}, {}};
      for (const auto& a : List(pv, "access")) {
        if (!a.is_string()) throw json::DecodeError("mihome: MIoT spec: access is not text");
        p.access.push_back(a.get<std::string>());
      }
      for (const auto& v : List(pv, "value-list")) p.value_list.push_back({Int(Obj(v), "value"), Text(v, "description")});
      s.properties.push_back(std::move(p));
    }
    for (const auto& av : List(sv, "actions")) s.actions.push_back({Int(Obj(av), "iid"), Text(av, "type")});
    spec.services.push_back(std::move(s));
  }
  return spec;
}

std::string DumpSpec(const Spec& spec) {
  json::Json services = json::Json::array();
  for (const auto& s : spec.services) {
    json::Json sj{{"iid", s.iid}, {"type", s.type}};
    json::Json props = json::Json::array();
    for (const auto& p : s.properties) {
      json::Json pj{{"iid", p.iid}, {"type", p.type}};
      if (!p.format.empty()) pj["format"] = p.format;
      if (!p.access.empty()) pj["access"] = p.access;
      if (!p.value_list.empty()) {
        json::Json vl = json::Json::array();
        for (const auto& v : p.value_list) vl.push_back({{"value", v.value}, {"description", v.description}});
        pj["value-list"] = vl;
      }
      props.push_back(pj);
    }
    if (!props.empty()) sj["properties"] = props;
    json::Json actions = json::Json::array();
    for (const auto& a : s.actions) actions.push_back({{"iid", a.iid}, {"type", a.type}});
    if (!actions.empty()) sj["actions"] = actions;
    services.push_back(sj);
  }
  return json::Dump(
      json::Json{{"model", spec.model}, {"type", spec.type}, {"fetched_at", spec.fetched_at}, {"services", services}});
}

std::vector<std::pair<std::string, std::string>> ParseSpecIndex(std::string_view text) {
  const json::Json doc = json::Parse(text);
  if (!doc.is_object()) throw json::DecodeError("mihome: MIoT spec index is not a JSON object");
  std::map<std::string, std::pair<int64_t, std::string>> best;
  for (const auto& inst : List(doc, "instances")) {
    const std::string model = Text(Obj(inst), "model");
    const int64_t version = Int(inst, "version");
    auto it = best.find(model);
    if (it == best.end() || version > it->second.first) best[model] = {version, Text(inst, "type")};
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [model, v] : best) out.emplace_back(model, std::move(v.second));
  return out;
}

std::optional<std::string> SpecFileName(std::string_view model) {
  if (model.empty() || model.find("..") != std::string_view::npos) return std::nullopt;
  std::string name;
  for (char c : model) {
    if (c == '/') c = '_';
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return std::nullopt;
    name += c;
  }
  return name + ".json";
}

}  // namespace tavrel::provider::mihome

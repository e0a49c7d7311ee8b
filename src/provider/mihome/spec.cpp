#include "provider/mihome/spec.h"

#include <map>

#include "base/json.h"
#include "provider/mihome/fields.h"

namespace tavrel::provider::mihome {
namespace {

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
  const json::Json doc = ParseObject(text, "MIoT spec");
  Spec spec{OptText(doc, "model"), OptText(doc, "type"), OptInt(doc, "fetched_at"), {}};
  for (const auto& sv : OptList(doc, "services")) {
    SpecService s{OptInt(AsObject(sv), "iid"), OptText(sv, "type"), {}, {}};
    for (const auto& pv : OptList(sv, "properties")) {
      SpecProperty p{OptInt(AsObject(pv), "iid"), OptText(pv, "type"), OptText(pv, "format"), {}, {}};
      for (const auto& a : OptList(pv, "access")) {
        if (!a.is_string()) throw json::DecodeError("mihome: MIoT spec: access is not text");
        p.access.push_back(a.get<std::string>());
      }
      for (const auto& v : OptList(pv, "value-list"))
        p.value_list.push_back({OptInt(AsObject(v), "value"), OptText(v, "description")});
      s.properties.push_back(std::move(p));
    }
    for (const auto& av : OptList(sv, "actions"))
      s.actions.push_back({OptInt(AsObject(av), "iid"), OptText(av, "type")});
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
  const json::Json doc = ParseObject(text, "MIoT spec index");
  std::map<std::string, std::pair<int64_t, std::string>> best;
  for (const auto& inst : OptList(doc, "instances")) {
    const std::string model = OptText(AsObject(inst), "model");
    const int64_t version = OptInt(inst, "version");
    auto it = best.find(model);
    if (it == best.end() || version > it->second.first) best[model] = {version, OptText(inst, "type")};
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
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return std::nullopt;
    name += c;
  }
  return name + ".json";
}

}  // namespace tavrel::provider::mihome

#include "worker/people/people_settings.h"

#include <exception>
#include <optional>

#include "base/json.h"

namespace tavrel::worker {
namespace {

// The member's value when present and not null; throws for another type.
template <typename T>
void ReadOver(const json::Json& object, const char* key, T& value) {
  auto it = object.find(key);
  if (it != object.end() && !it->is_null()) value = json::Convert<T>(*it, key);
}

std::optional<PeopleSettingValues> Decode(const std::string& text) {
  try {
    const json::Json v = json::Parse(text);
    if (!v.is_object()) return std::nullopt;
    PeopleSettingValues out;
    ReadOver(v, "auto_learn", out.auto_learn);
    ReadOver(v, "cluster_unknown", out.cluster_unknown);
    ReadOver(v, "unknown_retention_days", out.unknown_retention_days);
    ReadOver(v, "learn_look", out.learn_look);
    if (out.unknown_retention_days < kMinRetentionDays || out.unknown_retention_days > kMaxRetentionDays)
      return std::nullopt;
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

PeopleSettingValues PeopleSettings(store::Store& s) {
  std::string text;
  try {
    text = s.Meta(kPeopleSettingsKey);
  } catch (const std::exception&) {
    return {};  // as a missing value
  }
  if (text.empty()) return {};
  return Decode(text).value_or(PeopleSettingValues{});
}

json::OrderedJson PeopleSettingsJson(const PeopleSettingValues& v) {
  return json::OrderedJson{{"auto_learn", v.auto_learn},
                           {"cluster_unknown", v.cluster_unknown},
                           {"unknown_retention_days", v.unknown_retention_days},
                           {"learn_look", v.learn_look}};
}

void SetPeopleSettings(store::Store& s, const PeopleSettingValues& v) {
  s.SetMeta(kPeopleSettingsKey, json::Dump(PeopleSettingsJson(v)));
}

std::string IdentityBy(std::string_view identity_json) {
  if (identity_json.empty()) return "";
  try {
    const json::Json v = json::Parse(identity_json);
    if (!v.is_object()) return "";
    auto by = v.find("by");
    return by != v.end() && by->is_string() ? by->get<std::string>() : "";
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace tavrel::worker

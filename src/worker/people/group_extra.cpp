#include "worker/people/group_extra.h"

#include "base/error.h"
#include "httpserver/reply.h"
#include "rules/schedule.h"
#include "worker/people/gallery_id.h"

namespace tavrel::worker {
namespace {

constexpr size_t kMaxIcon = 32;

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsAlnum(char c) { return IsLower(c) || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool ValidColor(const std::string& s) {
  if (s.size() != 7 || s[0] != '#') return false;
  for (size_t i = 1; i < s.size(); ++i) {
    if (!IsHex(s[i])) return false;
  }
  return true;
}

bool ValidIcon(const std::string& s) {
  if (s.empty() || s.size() > kMaxIcon || !IsLower(s[0])) return false;
  for (char c : s) {
    if (!IsAlnum(c)) return false;
  }
  return true;
}

bool ValidClock(const std::string& s) { return rules::ParseClock(s).has_value(); }

// A stored value that is not of its extra's form (written by hand or by a
// damaged row) reads as not set rather than reaching the app.
std::optional<std::string> ReadExtra(store::Store& store, const char* prefix, const std::string& id,
                                     bool (*valid)(const std::string&)) {
  try {
    std::string v = store.Meta(std::string(prefix) + id);
    if (v.empty() || !valid(v)) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;  // an unreadable row counts as not set
  }
}

}  // namespace

bool GroupExtraInput::Validate(httpserver::ResponseWriter& w, const std::string& kind) const {
  const auto fault = [&](const char* message) {
    httpserver::WriteError(w, 422, "invalid_request", message);
    return false;
  };
  if (expected_start && !expected_start->empty()) {
    if (kind != "staff") return fault("expected_start is for staff groups");
    if (!ValidClock(*expected_start)) return fault("expected_start must be HH:MM");
  }
  if (color && !color->empty() && !ValidColor(*color)) return fault("color must be #RRGGBB");
  if (icon && !icon->empty() && !ValidIcon(*icon)) {
    return fault("icon must be 1 to 32 letters or digits, starting with a lowercase letter");
  }
  return true;
}

GroupExtraInput GroupExtra(store::Store& store, const std::string& group_id) {
  if (!ValidGalleryID("grp", group_id)) return {};
  return {.expected_start = ReadExtra(store, kGroupExpectedStartKey, group_id, ValidClock),
          .color = ReadExtra(store, kGroupColorKey, group_id, ValidColor),
          .icon = ReadExtra(store, kGroupIconKey, group_id, ValidIcon)};
}

void SaveGroupExtra(store::Store& store, const std::string& group_id, const GroupExtraInput& extra) {
  if (!ValidGalleryID("grp", group_id)) throw Error("groups: malformed group id");
  const std::pair<const char*, const std::optional<std::string>*> rows[] = {
      {kGroupExpectedStartKey, &extra.expected_start}, {kGroupColorKey, &extra.color}, {kGroupIconKey, &extra.icon}};
  for (const auto& [prefix, value] : rows) {
    if (*value) store.SetMeta(std::string(prefix) + group_id, **value);
  }
}

}  // namespace tavrel::worker

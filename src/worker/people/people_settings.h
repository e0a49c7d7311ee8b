// The people settings kept in meta "people_settings" (read by unknown-face
// clustering, the cluster list and look learning), and the "by" field of a
// stored event identity.
//
// Any thread; nothing here throws but SetPeopleSettings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_fwd.h"
#include "store/store.h"

namespace tavrel::worker {

inline constexpr char kPeopleSettingsKey[] = "people_settings";
// The days unknown faces may be kept.
inline constexpr int64_t kMinRetentionDays = 1;
inline constexpr int64_t kMaxRetentionDays = 90;

struct PeopleSettingValues {
  bool auto_learn = true;               // kept for the app; nothing here depends on it
  bool cluster_unknown = true;          // strangers' faces are clustered
  int64_t unknown_retention_days = 14;  // kMinRetentionDays to kMaxRetentionDays
  bool learn_look = true;               // the household's appearance is learned

  bool operator==(const PeopleSettingValues&) const = default;
};

// The stored object over the defaults (a key it lacks keeps its default);
// the defaults as a whole when the value is missing, empty, unreadable
// (not an object, a key of the wrong type), holds a retention outside its
// range, or the store fails.
PeopleSettingValues PeopleSettings(store::Store& s);
// The four keys in their stored order, as stored and answered.
json::OrderedJson PeopleSettingsJson(const PeopleSettingValues& v);
// Stores v under kPeopleSettingsKey; throws the store's error.
void SetPeopleSettings(store::Store& s, const PeopleSettingValues& v);

// The "by" field of a stored identity object; empty when absent, not a
// text, or the identity does not read.
std::string IdentityBy(std::string_view identity_json);

}  // namespace tavrel::worker

// A group's three display and schedule extras (expected start, colour,
// icon), kept outside the gallery in the store's meta table under
// "group_expected_start:", "group_color:" and "group_icon:" + group id. An
// absent row and an empty value both mean not set; clearing writes "".
//
// Keys are made only from well-formed group ids (ValidGalleryID "grp"):
// any other id reads as nothing set and is refused for writing. Any thread.
#pragma once

#include <optional>
#include <string>

#include "httpserver/response.h"
#include "store/store.h"

namespace tavrel::worker {

inline constexpr char kGroupExpectedStartKey[] = "group_expected_start:";
inline constexpr char kGroupColorKey[] = "group_color:";
inline constexpr char kGroupIconKey[] = "group_icon:";

// Each extra: absent, or a text (empty: clear it).
struct GroupExtraInput {
  std::optional<std::string> expected_start = std::nullopt;  // HH:MM, staff groups only
  std::optional<std::string> color = std::nullopt;           // "#" and six hex digits
  std::optional<std::string> icon = std::nullopt;            // [a-z][A-Za-z0-9]{0,31}

  // Checks each given, non-empty value against the group's kind; answers
  // 422 invalid_request with the first fault and gives false.
  bool Validate(httpserver::ResponseWriter& w, const std::string& kind) const;
};

// The stored extras, each absent when not set, unreadable or not of its
// form.
GroupExtraInput GroupExtra(store::Store& store, const std::string& group_id);

// Writes each given value (empty included) in the order expected start,
// colour, icon; throws the first store failure, or tavrel::Error for a
// malformed group id (nothing written).
void SaveGroupExtra(store::Store& store, const std::string& group_id, const GroupExtraInput& extra);

}  // namespace tavrel::worker

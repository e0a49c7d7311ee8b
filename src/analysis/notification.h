// The push of a fired rule: localisation key and arguments (the phone app
// writes the sentence in the user's language), kind, category and collapse
// id, from the rule's trigger kind, the occurrence and the push group. The
// executor fills the rest from the action (recipients, level, devices).
//
// Pure functions of their arguments and the callbacks they are handed; any
// task.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "analysis/event_json.h"
#include "cloud/cloud.h"
#include "rules/rule.h"

namespace tavrel::analysis {

// The longest joined names, in code points; a longer text is cut to one
// less and ends with "…".
inline constexpr size_t kMaxJoinedNames = 200;

// "Ann", "Ann & Bob", "Ann, Bob & Cy", "Ann, Bob, Cy +2". Counts code
// points and never cuts inside one; invalid UTF-8 is cut by bytes there.
std::string JoinNames(const std::vector<std::string>& names);

struct PushNames {
  std::function<bool()> hide;  // none: names are shown
  NameOf person_name;          // none: only the occurrence's own name
};

// The names of a push group's people (the occurrence's person by the name
// it carries, the others by person_name), joined; the occurrence's person
// name when none is found.
std::string GroupNames(const std::vector<std::string>& people, const rules::Occurrence& occ, const PushNames& names);

// The push of one firing. Names are hidden when names.hide says so; it is
// asked only where a name would be shown.
cloud::Notification NotificationOf(const std::string& group_id, const std::vector<std::string>& people,
                                   const rules::Rule& rule, const rules::Occurrence& occ, const PushNames& names);

}  // namespace tavrel::analysis

#include "analysis/notification.h"

#include <algorithm>

#include "base/names.h"

namespace tavrel::analysis {
namespace {

// The byte length of the first n code points (invalid bytes count one each).
size_t PrefixBytes(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t count = 0; count < n && i < text.size(); ++count) {
    const size_t at = i;
    if (base::NextCodePoint(text, i) < 0) i = at + 1;
  }
  return i;
}

bool IsPet(std::string_view label) { return rules::OneOf(label, rules::kDefaultAnimals); }

}  // namespace

std::string JoinNames(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  std::string out;
  const size_t shown = std::min<size_t>(names.size(), 3);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += (names.size() <= 3 && i == shown - 1) ? " & " : ", ";
    out += names[i];
  }
  if (names.size() > 3) out += " +" + std::to_string(names.size() - 3);
  const size_t cut = PrefixBytes(out, kMaxJoinedNames);
  if (cut < out.size()) {
    out.resize(PrefixBytes(out, kMaxJoinedNames - 1));
    out += "\u2026";
  }
  return out;
}

std::string GroupNames(const std::vector<std::string>& people, const rules::Occurrence& occ, const PushNames& names) {
  std::vector<std::string> found;
  for (const std::string& id : people) {
    std::string name;
    if (id == occ.person_id) {
      name = occ.person;
    } else if (names.person_name) {
      name = names.person_name(id);
    } else {
      continue;
    }
    if (name.empty() || std::find(found.begin(), found.end(), name) != found.end()) continue;
    found.push_back(std::move(name));
  }
  return found.empty() ? occ.person : JoinNames(found);
}

cloud::Notification NotificationOf(const std::string& group_id, const std::vector<std::string>& people,
                                   const rules::Rule& rule, const rules::Occurrence& occ, const PushNames& names) {
  cloud::Notification n;
  n.category = "event";
  n.event_id = occ.event_id;
  n.kind = "person";
  n.loc_key = "event.person";
  n.loc_args = {occ.camera};
  const auto hidden = [&] { return names.hide && names.hide(); };
  const std::string& trigger = rule.trigger.kind;
  if (trigger == "animal") {
    n.kind = "animal";
    n.loc_key = IsPet(occ.label) ? "event.pet." + occ.label : "event.animal";
  } else if (trigger == "vehicle" || (trigger == "line_crossed" && occ.class_ == "vehicle")) {
    n.kind = "vehicle";
    n.loc_key = "event.vehicle";
  } else if (trigger == "loitering") {
    n.loc_key = "event.loitering";
  } else if (trigger == "person_known") {
    n.kind = "family";
    if (hidden() || occ.person.empty()) {
      n.loc_key = "event.family_generic";
    } else {
      n.loc_key = "event.family";
      n.loc_args.insert(n.loc_args.begin(), GroupNames(people, occ, names));
    }
    if (!group_id.empty()) n.collapse_id = group_id + ".family";
  } else if (trigger == "person_unknown") {
    n.category = "stranger";
    n.kind = "stranger";
    n.loc_key = occ.early || occ.kind == "person_unresolved" ? "event.person" : "event.stranger";
    n.collapse_id = occ.event_id;
  } else if (trigger == "person_any" && !occ.person.empty() && !hidden()) {
    n.kind = "family";
    n.loc_key = "event.family";
    n.loc_args.insert(n.loc_args.begin(), occ.person);
  }
  return n;
}

}  // namespace tavrel::analysis

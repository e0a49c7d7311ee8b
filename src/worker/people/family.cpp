#include "worker/people/family.h"

#include <exception>

#include "base/error.h"
#include "base/log.h"

namespace tavrel::worker {

namespace {

// The family group's id, empty when there is none; throws when the groups
// cannot be read.
std::string FamilyOf(gallery::Store& gallery) {
  for (const auto& g : gallery.ListGroups()) {
    if (g.kind == "family") return g.id;
  }
  return "";
}

}  // namespace

std::string FamilyGroupID(gallery::Store* gallery) {
  if (gallery == nullptr) return "";
  try {
    return FamilyOf(*gallery);
  } catch (const std::exception&) {
    return "";
  }
}

int64_t AdoptOrphans(gallery::Store& gallery) {
  // Unreadable groups fail the run rather than pass for "no family group",
  // so the one-time backfill is not recorded as done on a read fault.
  const std::string family = FamilyOf(gallery);
  if (family.empty()) return 0;
  int64_t added = 0;
  for (const auto& person : gallery.ListPeople()) {
    try {
      if (!gallery.GroupsOf(person.id).empty()) continue;
      gallery.AddToGroup(family, person.id);
      ++added;
    } catch (const Error& e) {
      if (!e.Is(gallery::kErrNotFound)) throw;  // deleted meanwhile: nobody to move
    }
  }
  return added;
}

void BackfillFamily(store::Store& store, gallery::Store& gallery) {
  int64_t moved = 0;
  try {
    if (store.Meta(kFamilyBackfillKey) == "done") return;
    moved = AdoptOrphans(gallery);
  } catch (const std::exception& e) {
    log::Warn("people without a group not moved to the family group", {{"kind", KindOf(e)}});
    return;
  }
  if (moved > 0) log::Info("people without a group moved to the family group", {{"count", moved}});
  try {
    store.SetMeta(kFamilyBackfillKey, "done");
  } catch (const std::exception& e) {
    log::Warn("family backfill not recorded", {{"kind", KindOf(e)}});
  }
}

std::vector<std::string> GroupIDsOf(gallery::Store* gallery, const std::string& person_id) {
  std::vector<std::string> ids;
  if (gallery == nullptr) return ids;
  try {
    for (const auto& g : gallery->GroupsOf(person_id)) ids.push_back(g.id);
  } catch (const std::exception&) {
    ids.clear();
  }
  return ids;
}

}  // namespace tavrel::worker

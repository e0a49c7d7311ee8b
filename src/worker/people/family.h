// The family group and the people without a group: the family group's id
// (always found by its kind, since an older group of the family's name may
// have become it and kept its own id), moving people who belong to no group
// into it, the one-time backfill of that move, and a person's group ids.
//
// Any thread; the gallery serialises its writes. Only AdoptOrphans throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/store.h"
#include "vision/gallery/store.h"

namespace tavrel::worker {

// Holds "done" once the family backfill has run.
inline constexpr char kFamilyBackfillKey[] = "family_default_backfill";

// The first group of kind "family" in the gallery's order; empty without a
// gallery, when the groups cannot be read, or when there is none.
std::string FamilyGroupID(gallery::Store* gallery);

// Puts every person who belongs to no group into the family group and
// returns how many it added; 0 without a family group. People who vanish
// meanwhile are skipped. Throws the first other gallery failure, also when
// the groups cannot be read (people moved before it stay moved).
int64_t AdoptOrphans(gallery::Store& gallery);

// AdoptOrphans once in the life of the hub's database (meta
// kFamilyBackfillKey = "done"); a failure is logged and the next start
// tries again.
void BackfillFamily(store::Store& store, gallery::Store& gallery);

// The ids of the person's groups in the gallery's order; empty without a
// gallery or when they cannot be read.
std::vector<std::string> GroupIDsOf(gallery::Store* gallery, const std::string& person_id);

}  // namespace tavrel::worker

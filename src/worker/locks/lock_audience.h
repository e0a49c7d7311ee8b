// The groups a lock leaves out, checked for their form until the people
// groups land: at most 16 well-formed ids without repeats, and the family
// group the only one that exists. Pure, safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "locks/definition.h"

namespace tavrel::worker {

inline constexpr char kFamilyGroup[] = "grp_family";
inline constexpr size_t kMaxExcludedGroups = 16;

// After Apply: takes the input's exclude_group_ids (include_family then
// follows whether the family group is among them), or, when only
// include_family is sent and the definition has a list, moves the family
// group in or out of it. Throws locks::LockError.
void LockAudience(locks::LockDef& def, const locks::LockInput& input);

// The view's exclude_group_ids: the stored list; else every group when
// the family counts as excluded (include_family false), else none.
json::Json LockExcluded(const locks::LockDef& def);

}  // namespace tavrel::worker

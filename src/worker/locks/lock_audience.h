// The groups a lock leaves out: the input's exclude_group_ids checked
// against the gallery's groups and kept together with include_family, and
// the list the lock view shows. Any thread; the gallery may be null (not
// open): then no group exists and there is no family group.
#pragma once

#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "locks/definition.h"

namespace tavrel::gallery {
class Store;
}

namespace tavrel::worker {

inline constexpr size_t kMaxExcludedGroups = 16;

// After Apply: takes the input's exclude_group_ids (at most 16 well-formed
// ids without repeats, each a group of the gallery; include_family then
// follows whether the family group is among them), or, when only
// include_family is sent and the definition has a list, moves the family
// group in or out of it. Throws locks::LockError.
void LockAudience(locks::LockDef& def, const locks::LockInput& input, gallery::Store* gallery);

// The view's exclude_group_ids: the stored list; else every group of the
// gallery when the family counts as excluded (include_family false), else
// none.
json::Json LockExcluded(const locks::LockDef& def, gallery::Store* gallery);

}  // namespace tavrel::worker

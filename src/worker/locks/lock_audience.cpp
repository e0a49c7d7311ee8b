#include "worker/locks/lock_audience.h"

#include <algorithm>

#include "base/json.h"
#include "locks/errors.h"

namespace tavrel::worker {

void LockAudience(locks::LockDef& def, const locks::LockInput& input) {
  if (input.exclude_group_ids) {
    const std::vector<std::string> ids = *input.exclude_group_ids;
    if (ids.size() > kMaxExcludedGroups) throw locks::Invalid("at most 16 exclude_group_ids");
    for (size_t i = 0; i < ids.size(); ++i) {
      if (!rules::ValidGroupID(ids[i]) ||
          std::find(ids.begin(), ids.begin() + static_cast<long>(i), ids[i]) != ids.begin() + static_cast<long>(i)) {
        throw locks::Invalid("exclude_group_ids holds a malformed or repeated id");
      }
    }
    for (const auto& id : ids) {
      if (id != kFamilyGroup) {
        throw locks::LockError(422, "unknown_group", "exclude_group_ids names a group the worker does not have");
      }
    }
    def.include_family = std::find(ids.begin(), ids.end(), kFamilyGroup) == ids.end();
    def.exclude_group_ids = ids;
    return;
  }
  if (input.include_family && def.exclude_group_ids) {
    std::vector<std::string> list;
    for (const auto& id : *def.exclude_group_ids) {
      if (id != kFamilyGroup) list.push_back(id);
    }
    if (!*input.include_family) list.push_back(kFamilyGroup);
    def.exclude_group_ids = std::move(list);
  }
}

json::Json LockExcluded(const locks::LockDef& def) {
  if (def.exclude_group_ids) return json::Json(*def.exclude_group_ids);
  if (!def.include_family) return json::Json::array({kFamilyGroup});
  return json::Json::array();
}

}  // namespace tavrel::worker

#include "worker/locks/lock_audience.h"

#include <algorithm>

#include "base/json.h"
#include "locks/errors.h"
#include "vision/gallery/store.h"
#include "worker/people/audiences.h"
#include "worker/people/family.h"

namespace tavrel::worker {

void LockAudience(locks::LockDef& def, const locks::LockInput& input, gallery::Store* gallery) {
  const std::string family = FamilyGroupID(gallery);
  if (input.exclude_group_ids) {
    const std::vector<std::string> ids = *input.exclude_group_ids;
    if (ids.size() > kMaxExcludedGroups) throw locks::Invalid("at most 16 exclude_group_ids");
    for (size_t i = 0; i < ids.size(); ++i) {
      if (!rules::ValidGroupID(ids[i]) ||
          std::find(ids.begin(), ids.begin() + static_cast<long>(i), ids[i]) != ids.begin() + static_cast<long>(i)) {
        throw locks::Invalid("exclude_group_ids holds a malformed or repeated id");
      }
    }
    if (!MissingGroup(gallery, ids).empty()) {
      throw locks::LockError(422, "unknown_group", "exclude_group_ids names a group the worker does not have");
    }
    def.include_family = family.empty() || std::find(ids.begin(), ids.end(), family) == ids.end();
    def.exclude_group_ids = ids;
    return;
  }
  if (input.include_family && def.exclude_group_ids && !family.empty()) {
    std::vector<std::string> list;
    for (const auto& id : *def.exclude_group_ids) {
      if (id != family) list.push_back(id);
    }
    if (!*input.include_family) list.push_back(family);
    def.exclude_group_ids = std::move(list);
  }
}

json::Json LockExcluded(const locks::LockDef& def, gallery::Store* gallery) {
  if (def.exclude_group_ids) return json::Json(*def.exclude_group_ids);
  json::Json all = json::Json::array();
  if (def.include_family || gallery == nullptr) return all;
  try {
    for (const auto& g : gallery->ListGroups()) all.push_back(g.id);
  } catch (const std::exception&) {
    return json::Json::array();
  }
  return all;
}

}  // namespace tavrel::worker

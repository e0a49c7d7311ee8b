#include "worker/people/audiences.h"

#include <algorithm>
#include <utility>

#include "httpserver/reply.h"
#include "locks/definition.h"
#include "store/locks.h"
#include "vision/gallery/store.h"
#include "worker/people/family.h"

namespace tavrel::worker {

std::string MissingGroup(gallery::Store* gallery, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (gallery == nullptr) return id;
    try {
      gallery->GetGroup(id);
    } catch (const std::exception&) {
      return id;
    }
  }
  return "";
}

bool RuleGroupsRefused(httpserver::ResponseWriter& w, gallery::Store* gallery, const rules::Rule& rule) {
  const std::pair<const char*, const std::vector<std::string>*> fields[] = {
      {"trigger.group_ids", &rule.trigger.group_ids}, {"trigger.exclude_group_ids", &rule.trigger.exclude_group_ids}};
  for (const auto& [name, ids] : fields) {
    if (MissingGroup(gallery, *ids).empty()) continue;
    httpserver::WriteError(w, 422, "unknown_group", std::string(name) + " names a group the worker does not have",
                           {{"field", name}});
    return true;
  }
  return false;
}

bool ExcludedByGroups(gallery::Store* gallery, const std::string& person_id,
                      const std::vector<std::string>& group_ids) {
  if (person_id.empty() || group_ids.empty()) return false;
  for (const auto& id : GroupIDsOf(gallery, person_id)) {
    if (std::find(group_ids.begin(), group_ids.end(), id) != group_ids.end()) return true;
  }
  return false;
}

bool LockAdmits(store::Store& store, gallery::Store* gallery, const std::string& lock_id,
                const std::string& person_id) {
  if (lock_id.empty() || person_id.empty()) return true;
  locks::LockDef def;
  try {
    def = locks::DecodeWithoutActions(store::GetLock(store, lock_id).definition);
  } catch (const std::exception&) {
    return true;
  }
  return !def.exclude_group_ids || !ExcludedByGroups(gallery, person_id, *def.exclude_group_ids);
}

}  // namespace tavrel::worker

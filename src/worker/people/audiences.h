// The group side of rules and locks: every group a rule or lock names must
// exist, and a lock's events count for a recognised person unless the
// person belongs to one of the lock's excluded groups.
//
// Any thread; nothing here holds a lock. The gallery may be null (not
// open): then no group exists.
#pragma once

#include <string>
#include <vector>

#include "httpserver/response.h"
#include "rules/rule.h"
#include "store/store.h"

namespace tavrel::gallery {
class Store;
}

namespace tavrel::worker {

// The first id the gallery cannot read as a group; empty when all exist or
// ids is empty. Without a gallery the first id of a non-empty list.
std::string MissingGroup(gallery::Store* gallery, const std::vector<std::string>& ids);

// Answers 422 unknown_group "<field> names a group the worker does not
// have" with `field` for the first of trigger.group_ids and
// trigger.exclude_group_ids that names a missing group, and gives true;
// false, writing nothing, when both name only existing groups.
bool RuleGroupsRefused(httpserver::ResponseWriter& w, gallery::Store* gallery, const rules::Rule& rule);

// True when the person belongs to at least one of the groups; false for an
// empty id or list, or when the person's groups cannot be read.
bool ExcludedByGroups(gallery::Store* gallery, const std::string& person_id, const std::vector<std::string>& group_ids);

// Whether the lock's events count for the person (the analysis engine's
// lock admission). Never fails: an empty id, a lock that cannot be read or
// whose definition does not decode admits, so a damaged or vanished lock
// never silences its events; a lock with a list admits unless the person
// is in one of its groups; a lock without a list admits.
bool LockAdmits(store::Store& store, gallery::Store* gallery, const std::string& lock_id, const std::string& person_id);

}  // namespace tavrel::worker

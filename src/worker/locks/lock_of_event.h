// Which lock an event belongs to, for the event's JSON (its "lock" key):
// lock events carry the lock's id in their label.
//
// Any thread; never throws.
#pragma once

#include <string_view>

#include "base/json_fwd.h"
#include "store/store.h"

namespace tavrel::worker {

// For a lock event kind (those of rules::kLockKinds but camera_moved and
// camera_offline, which name no lock) and a label that is a lock id:
// {"id": label, "name": null}, with the lock's name and "deleted" (also of
// a deleted lock) when the store gives them. Null for any other kind or
// label.
json::Json LockOfEvent(store::Store& s, std::string_view kind, std::string_view label);

}  // namespace tavrel::worker

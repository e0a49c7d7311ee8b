#include "worker/locks/lock_of_event.h"

#include <exception>

#include "base/json.h"
#include "rules/rule.h"
#include "store/locks.h"

namespace tavrel::worker {

json::Json LockOfEvent(store::Store& s, std::string_view kind, std::string_view label) {
  // The camera's own events carry no lock in their label.
  if (!rules::OneOf(kind, rules::kLockKinds) || kind == "camera_moved" || kind == "camera_offline") return nullptr;
  if (!rules::ValidLockID(label)) return nullptr;
  json::Json out = {{"id", label}, {"name", nullptr}};
  try {
    const store::LockName name = store::GetLockName(s, label);
    out["name"] = name.name;
    out["deleted"] = name.deleted;
  } catch (const std::exception&) {
    // purged or unreadable: the id alone
  }
  return out;
}

}  // namespace tavrel::worker

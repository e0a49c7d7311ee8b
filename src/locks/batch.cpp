#include "locks/batch.h"

#include <utility>

#include "base/ids.h"
#include "locks/apply.h"
#include "locks/errors.h"

namespace tavrel::locks {

void CheckRoom(size_t live, size_t adding) {
  if (live + adding > kMaxLocksPerCamera) throw LockError(409, "too_many_locks", kMsgTooManyLocks);
}

std::vector<NewLock> NewLocks(std::string_view did, size_t live, std::vector<LockInput> inputs, int64_t now_ms,
                              const NewLockSteps& steps, const rules::Secrets& secrets) {
  CheckRoom(live, inputs.size());
  std::vector<NewLock> out;
  out.reserve(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    LockInput& in = inputs[i];
    NewLock lock;
    lock.def = Defaults();
    try {
      if (steps.prepare) lock.has_capture = steps.prepare(i, in, lock.def);
      Apply(lock.def, in);
      if (steps.audience) steps.audience(lock.def, in);
    } catch (const LockError& e) {
      throw e.WithIndex(static_cast<int>(i));
    }
    if (lock.has_capture) lock.def.own_reference = true;
    store::StoredLock& row = lock.row;
    row.id = steps.new_id ? steps.new_id() : base::NewId("lock_");
    row.did = std::string(did);
    row.definition = Marshal(lock.def, row.id, secrets);
    row.armed = in.armed.value_or(true);
    row.state = "unknown";
    row.state_since = now_ms;
    // One millisecond apart, so that a batch is listed in body order.
    row.created_ms = now_ms + static_cast<int64_t>(i);
    out.push_back(std::move(lock));
  }
  return out;
}

}  // namespace tavrel::locks

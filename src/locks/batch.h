// Building the rows of new locks, one or a batch, for one camera: all
// inputs are validated before any row exists, and a batch keeps its body
// order through created_ms. Pure: the caller's steps that need the
// captures, detections and groups come in as callbacks, and nothing is
// stored here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "locks/definition.h"
#include "store/locks.h"

namespace tavrel::locks {

inline constexpr char kMsgTooManyLocks[] = "at most 16 locks a camera";

// 409 too_many_locks (index -1) when live plus adding exceed the limit.
void CheckRoom(size_t live, size_t adding);

struct NewLockSteps {
  // Before Apply, for input i: finds its capture and completes the input
  // from its detection (setting def.created_from to "detection"). Returns
  // whether the input has a capture. May throw LockError. Unset: no
  // captures, no detections.
  std::function<bool(size_t index, LockInput& input, LockDef& def)> prepare{};
  // After Apply: the group audience step. May throw LockError. Unset:
  // nothing.
  std::function<void(LockDef& def, const LockInput& input)> audience{};
  // A new lock id; unset: base::NewId("lock_").
  std::function<std::string()> new_id{};
};

struct NewLock {
  store::StoredLock row{};  // its definition sealed (Marshal)
  LockDef def{};
  bool has_capture = false;
};

// For each input in order, from Defaults(): prepare, Apply, audience,
// own_reference when there is a capture, a new id; the row armed as the
// input says (true when absent), state "unknown", state_since now_ms and
// created_ms now_ms + i, the definition sealed with secrets. CheckRoom
// first. A LockError of input i is thrown with index i; any other exception
// passes unchanged.
std::vector<NewLock> NewLocks(std::string_view did, size_t live, std::vector<LockInput> inputs, int64_t now_ms,
                              const NewLockSteps& steps, const rules::Secrets& secrets);

}  // namespace tavrel::locks

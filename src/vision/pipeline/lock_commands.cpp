#include "vision/pipeline/lock_commands.h"

#include <algorithm>
#include <utility>

namespace tavrel::vision::pipeline {

void LockCommand::Apply(lock::Monitor& m, int64_t now_ms) const {
  if (set) {
    m.SetLocks(locks, now_ms, *refs);
  } else {
    m.Rereference(id, now_ms);
  }
}

bool LockCommands::PutSetLocks(std::vector<lock::Lock> locks, lock::References refs) {
  LockCommand c;
  c.set = true;
  c.locks = std::move(locks);
  c.refs = std::make_shared<const lock::References>(std::move(refs));
  return Put(std::move(c));
}

bool LockCommands::PutRereference(std::string id) {
  LockCommand c;
  c.id = std::move(id);
  return Put(std::move(c));
}

bool LockCommands::Put(LockCommand c) {
  std::lock_guard lock(mu_);
  // The older lock set would be replaced whole by this one; it goes, and
  // this one takes its turn after the re-references queued meanwhile.
  if (c.set) std::erase_if(q_, [](const LockCommand& q) { return q.set; });
  if (q_.size() >= kCapacity) return false;
  q_.push_back(std::move(c));
  return true;
}

void LockCommands::Take(std::vector<LockCommand>& out) {
  out.clear();
  std::lock_guard lock(mu_);
  out.swap(q_);
}

}  // namespace tavrel::vision::pipeline

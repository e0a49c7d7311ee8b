// The queue through which other tasks change a camera's locks: commands
// wait here until the camera's task applies them to its lock monitor at the
// start of its next analysed frame, in the order they were queued.
//
// Bounded at kCapacity commands. A new SetLocks replaces any SetLocks still
// queued (it replaces every lock anyway), so a caller that keeps editing
// locks never fills the queue; a command that finds the queue full is not
// queued, and the caller is told so it can retry.
//
// Threading: Put* from any task, never waiting beyond the queue's own short
// lock; Take from the camera's task.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vision/lock/lock.h"
#include "vision/lock/monitor.h"

namespace tavrel::vision::pipeline {

struct LockCommand {
  bool set = false;                                // SetLocks, else Rereference
  std::vector<lock::Lock> locks{};                 // SetLocks
  std::shared_ptr<const lock::References> refs{};  // SetLocks; never null
  std::string id{};                                // Rereference

  void Apply(lock::Monitor& m, int64_t now_ms) const;
};

class LockCommands {
 public:
  static constexpr size_t kCapacity = 16;

  // False when the queue is full (16 commands, none of them a SetLocks).
  bool PutSetLocks(std::vector<lock::Lock> locks, lock::References refs);
  // False when the queue is full.
  bool PutRereference(std::string id);
  // Moves every queued command into out (cleared first), oldest first.
  void Take(std::vector<LockCommand>& out);

 private:
  bool Put(LockCommand c);

  std::mutex mu_;  // guards q_
  std::vector<LockCommand> q_;
};

}  // namespace tavrel::vision::pipeline

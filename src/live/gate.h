// The pause gate: holds every stream of one camera off the camera for a
// while (the stream-quality probe shuts it while it measures the camera
// alone). While shut, adding consumers and reconnecting wait; a stream whose
// connection ends shows "reconnecting" with "paused: " and the reason.
//
// A new gate is open. Any thread may call any operation. A caller that must
// not act while the gate is shut waits first and then checks IsShut again
// under its own lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

#include "base/cancel.h"

namespace tavrel::live {

class Gate {
 public:
  // Shuts the gate with a reason; false (reason unchanged) when already shut.
  bool Shut(std::string reason);
  // Opens the gate and releases every waiter; nothing when already open.
  void Open();
  // Whether the gate is shut, and why.
  std::pair<bool, std::string> IsShut() const;
  // Returns at once when open; otherwise waits until it opens (true) or
  // until stop is requested (false). Holds no lock while waiting.
  bool Wait(std::stop_token stop = {}) const;
  // Callers inside Wait now.
  int waiting() const { return waiting_.load(); }

 private:
  mutable std::atomic<int> waiting_{0};
  mutable std::mutex mu_;
  std::shared_ptr<base::Signal> open_;  // present exactly while shut
  std::string reason_;
};

// The same operations on a gate that may be absent (a stream without a gate
// is never paused).
std::pair<bool, std::string> IsShut(const Gate* gate);
bool WaitGate(const Gate* gate, std::stop_token stop);

}  // namespace tavrel::live

// Keeping the machine from sleeping while the worker runs: a logind sleep
// inhibitor taken over the system bus (sd-bus), held as long as its file
// descriptor stays open. Only the system is kept awake; the display may
// still sleep.
#pragma once

#include <memory>

namespace tavrel::platform {

class KeepAwake {
 public:
  // Takes the inhibitor ("sleep", mode "block"). Throws tavrel::Error
  // "logind: ..." when the system bus or logind does not answer or refuses.
  static std::unique_ptr<KeepAwake> Start();
  // Releases the inhibitor.
  ~KeepAwake();
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

 private:
  explicit KeepAwake(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace tavrel::platform

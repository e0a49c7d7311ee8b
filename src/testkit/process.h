// A child program for a test (a browser, a TURN server, a helper script),
// started in its own process group and killed with its children when the
// object goes, also when the test fails.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tavrel::testkit {

class Process {
 public:
  // argv[0] is looked up on PATH. Output goes to `log_path` (or is
  // discarded when empty). Throws std::runtime_error when it cannot start.
  explicit Process(const std::vector<std::string>& argv, const std::string& log_path = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // True while the child has not exited.
  bool Running();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace tavrel::testkit

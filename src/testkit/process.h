// Child processes with pipes for tests that drive real peers (curl, openssl, wrk).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::testkit {

struct Result {
  int exit_code = -1;  // -1 when killed by a signal or the hang guard
  std::string out;
  std::string err;
};

// Runs argv (looked up on PATH) to its end with input on its standard
// input. A child still running after the hang guard is killed.
Result Run(const std::vector<std::string>& argv, std::string_view input = {},
           std::chrono::seconds hang_guard = std::chrono::seconds(60));

// The start of an ffmpeg command line that reads `frames` pictures of a
// lavfi graph, quietly and with nothing on standard input; the caller adds
// the output arguments.
inline std::vector<std::string> FfmpegLavfi(const std::string& graph, int frames) {
  return {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f",
          "lavfi",  "-i",           graph,      "-frames:v", std::to_string(frames)};
}

struct ChildOptions {
  // False: the child's standard error is the test's own, so a chatty
  // long-running server never stalls on a pipe that nobody reads.
  bool pipe_stderr = true;
  // The child leads a process group of its own, and Kill reaches the
  // programs it started (such as the one behind "ip netns exec").
  bool own_group = false;
};

// A running child whose standard input stays open for the test to write.
// Destroying it kills the child if it still runs.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, ChildOptions options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Write(std::string_view data);
  void CloseInput();
  // Reads standard output until it holds want; false at end of output or
  // after the hang guard.
  bool ReadUntil(std::string_view want, std::chrono::seconds hang_guard = std::chrono::seconds(30));
  // The next line of standard output that begins with prefix (lines before
  // it are passed over); throws when output ends or the hang guard passes.
  std::string WaitLine(std::string_view prefix, std::chrono::seconds hang_guard = std::chrono::seconds(60));
  // Kills the child (and its group when it has one) and reaps it.
  void Kill();
  // Waits for the child's end (killing it after the hang guard) and
  // returns what Run returns.
  Result Wait(std::chrono::seconds hang_guard = std::chrono::seconds(30));
  const std::string& out() const { return out_; }

 private:
  bool Pump(std::chrono::steady_clock::time_point until);
  // What kill() aims at: the child, or its whole group.
  pid_t KillTarget() const { return own_group_ ? -pid_ : pid_; }
  pid_t pid_ = -1;
  bool own_group_ = false;
  int in_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  size_t line_at_ = 0;  // where WaitLine goes on reading out_
};

}  // namespace tavrel::testkit

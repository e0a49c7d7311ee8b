// Process plumbing shared by RunProcess and ChildProcess (internal to base):
// close-on-exec pipes, one posix_spawn with the three standard streams, a
// write that never raises SIGPIPE, and killing with reaping.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::base::spawn {

// A pipe whose two ends are close-on-exec: fd[0] reads, fd[1] writes.
// With record_bytes > 0, a connected pair of stream sockets used the same
// way, for a writer of records that large: fd[1]'s send buffer holds one as
// far as the system's limit allows, and a read of fd[0] waits for a whole
// record (or as much as it asks for, or the end). Throws "process: pipe:
// <reason>".
struct Pipe {
  int fd[2] = {-1, -1};
  explicit Pipe(int record_bytes = 0);
  ~Pipe() { CloseBoth(); }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void Close(int i);
  void CloseBoth() {
    Close(0);
    Close(1);
  }
  // Hands the end over to the caller, who closes it.
  int Release(int i) {
    const int f = fd[i];
    fd[i] = -1;
    return f;
  }
};

// Starts argv[0] with its standard input, output and error on the given
// descriptors (-1: the null device). Throws "process: start <path>: <reason>".
pid_t Start(const std::vector<std::string>& argv, int in, int out, int err);

// write() that reports a gone reader as EPIPE without the process-wide
// SIGPIPE: the signal is blocked for this thread and the one raised (also by
// a partial write) is taken back.
ssize_t WriteNoSigpipe(int fd, const uint8_t* data, size_t n);

// Ends the child and waits for it; never blocks on a child still running.
// Returns the wait status.
int KillAndReap(pid_t pid);

// Go-like text of a wait status: "exit status 1", "signal: killed".
std::string StatusText(int status);

}  // namespace tavrel::base::spawn

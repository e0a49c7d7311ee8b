// The one long-lived child process of the hub (decoders, the mosaic's
// encoder and feeds, clip-frame readers, component fetches), beside
// RunProcess for one-shot children and sharing its spawn and reap code.
//
// An argument vector with an absolute program path, never a shell. Standard
// input, output and error are each a close-on-exec pipe or the null device
// (output may be a socket pair used as a pipe).
// The child is reaped on every path: by Wait, by Stop, by the destructor,
// and after a stop request of the token given at construction (which kills
// it; the reaping then happens in whichever of those runs first).
//
// Threading: one writer thread (Write, CloseInput) and one reader thread per
// output pipe (or one for both, waiting in WaitReadable) may run at once; Kill, Wait, Stop and exited() are safe from
// any thread. The exit callback runs once, on the thread that reaps.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace tavrel::base {

struct ChildExit {
  int status = 0;  // the wait status
  // "exit status 1", "signal: killed".
  std::string text;
};

struct ChildOptions {
  bool pipe_in = true;   // false: the null device
  bool pipe_out = true;  // false: the null device
  bool pipe_err = true;  // false: the null device
  // > 0: standard output's pipe holds this many bytes (at most the system's
  // limit, 1 MiB by default), so a child writing large records wakes its
  // reader once per record instead of once per 64 KiB.
  int out_pipe_bytes = 0;
  // > 0: standard output is a stream socket pair in place of the pipe, for
  // a child writing records of this many bytes: the child's side buffers
  // one (within the system's limit) and ReadOut waits until a whole record
  // is there, in one call. A pipe's reader instead wakes, takes the pipe's
  // lock and reads for each of the child's writes. out_pipe_bytes is then
  // unused.
  int out_record_bytes = 0;
  // A stop request kills the child.
  std::stop_token stop{};
  // Called once with the exit result when the child has been reaped. Must
  // not call Wait or Stop of this child.
  std::function<void(const ChildExit&)> on_exit{};
};

class ChildProcess {
 public:
  // Starts argv[0]. Throws "process: no program", "process: not an absolute
  // path: <path>", "process: pipe: <reason>" or "process: start <path>:
  // <reason>".
  ChildProcess(const std::vector<std::string>& argv, ChildOptions options = {});
  // Kills the child if it still runs and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all of data to standard input, waiting at most `limit` in all
  // for a child that does not read (none: no limit). False with the reason
  // in `error` (strerror text, "input closed" after CloseInput, "no room in
  // the pipe for <n> ms" when the limit passed, part of data written) when
  // it fails; a gone reader is EPIPE, never SIGPIPE.
  bool Write(std::span<const uint8_t> data, std::string* error = nullptr,
             std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // Closes standard input (idempotent): the child sees end of input.
  void CloseInput();
  // Reads what is there of standard output or error (blocking until some
  // arrives; with out_record_bytes, until min(n, a record) or the end of
  // output): bytes read, 0 at end of output, -1 on failure or without the
  // pipe.
  ssize_t ReadOut(uint8_t* buf, size_t n) { return ReadFrom(out_, buf, n); }
  ssize_t ReadErr(uint8_t* buf, size_t n) { return ReadFrom(err_, buf, n); }
  // Waits at most timeout_ms (negative: no limit) until standard output
  // (when `out`) or error (when `err`) has bytes or its end to read, and
  // says which: a reader of both then reads only what will not block.
  // Neither once the time has run out; both on failure, so that the reads
  // report it.
  struct Readable {
    bool out = false;
    bool err = false;
  };
  Readable WaitReadable(bool out, bool err, int timeout_ms);

  // Sends SIGKILL unless the child was reaped already.
  void Kill();
  // Waits for the end of the child and reaps it; later calls return the same.
  ChildExit Wait();
  // Closes standard input, gives the child `grace` to end by itself, then
  // kills it; returns once it has been reaped.
  ChildExit Stop(std::chrono::milliseconds grace);
  // True once the child has been reaped.
  bool exited() const;

 private:
  static ssize_t ReadFrom(int fd, uint8_t* buf, size_t n);
  // Reaps the child if it has ended (without blocking); true when reaped.
  bool ReapIfEnded();
  void Finish(int status);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_ = -1, err_ = -1;
  std::function<void(const ChildExit&)> on_exit_;

  // Guards in_, writing_, closing_. Never held during a write, so that
  // CloseInput from another thread does not wait behind a blocked write;
  // the writer closes the pipe when it returns instead.
  std::mutex in_mu_;
  int in_ = -1;
  bool writing_ = false;
  bool closing_ = false;

  mutable std::mutex mu_;  // guards reaped_, exit_; never held while blocking
  bool reaped_ = false;
  ChildExit exit_;

  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

}  // namespace tavrel::base

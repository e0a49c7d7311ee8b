#include "base/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/spawn.h"

namespace tavrel::base {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, ChildOptions options)
    : on_exit_(std::move(options.on_exit)) {
  if (argv.empty()) throw Error("process: no program");
  if (argv[0].empty() || argv[0][0] != '/') throw Error("process: not an absolute path: " + argv[0]);
  spawn::Pipe in, out(options.out_record_bytes), err;
  pid_ = spawn::Start(argv, options.pipe_in ? in.fd[0] : -1, options.pipe_out ? out.fd[1] : -1,
                      options.pipe_err ? err.fd[1] : -1);
  // A descriptor that becomes readable when the child ends: Stop's grace
  // is a poll on it rather than a sleep.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (options.pipe_in) {
    in_ = in.Release(1);
    // Our end only (the child has its own): Write waits in poll, where a
    // limit can end the wait.
    fcntl(in_, F_SETFL, fcntl(in_, F_GETFL) | O_NONBLOCK);
  }
  if (options.pipe_out) {
    out_ = out.Release(0);
    // A smaller pipe than asked for only costs wake-ups.
    if (options.out_pipe_bytes > 0 && options.out_record_bytes <= 0) fcntl(out_, F_SETPIPE_SZ, options.out_pipe_bytes);
  }
  if (options.pipe_err) err_ = err.Release(0);
  if (options.stop.stop_possible()) on_stop_.emplace(options.stop, [this] { Kill(); });
}

ChildProcess::~ChildProcess() {
  on_stop_.reset();
  Kill();
  Wait();
  CloseInput();
  for (int fd : {out_, err_, pidfd_})
    if (fd >= 0) close(fd);
}

bool ChildProcess::Write(std::span<const uint8_t> data, std::string* error,
                         std::optional<std::chrono::milliseconds> limit) {
  using Steady = std::chrono::steady_clock;
  const auto deadline = limit ? Steady::now() + *limit : Steady::time_point::max();
  int fd;
  {
    std::lock_guard lock(in_mu_);
    if (in_ < 0 || closing_) {
      if (error) *error = "input closed";
      return false;
    }
    writing_ = true;
    fd = in_;
  }
  size_t done = 0;
  int failed = 0;
  while (done < data.size()) {
    const ssize_t n = spawn::WriteNoSigpipe(fd, data.data() + done, data.size() - done);
    if (n >= 0) {
      done += size_t(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      failed = errno;
      break;
    }
    int wait_ms = -1;
    if (limit) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
      if (left <= 0) {
        failed = ETIMEDOUT;
        break;
      }
      wait_ms = int(std::min<int64_t>(left, INT32_MAX));
    }
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, wait_ms) < 0 && errno != EINTR) {
      failed = errno;
      break;
    }
  }
  std::lock_guard lock(in_mu_);
  writing_ = false;
  if (closing_) {
    close(in_);
    in_ = -1;
  }
  if (failed != 0 && error)
    *error = failed == ETIMEDOUT ? "no room in the pipe for " + std::to_string(limit->count()) + " ms"
                                 : std::strerror(failed);
  return failed == 0;
}

void ChildProcess::CloseInput() {
  std::lock_guard lock(in_mu_);
  if (in_ < 0 || closing_) return;
  if (writing_) {
    closing_ = true;
    return;
  }
  close(in_);
  in_ = -1;
}

ssize_t ChildProcess::ReadFrom(int fd, uint8_t* buf, size_t n) {
  if (fd < 0) return -1;
  for (;;) {
    const ssize_t got = read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

ChildProcess::Readable ChildProcess::WaitReadable(bool out, bool err, int timeout_ms) {
  // A pipe the child was not given reads as a failure at once.
  if ((out && out_ < 0) || (err && err_ < 0)) return {out && out_ < 0, err && err_ < 0};
  pollfd p[2] = {{out ? out_ : -1, POLLIN, 0}, {err ? err_ : -1, POLLIN, 0}};
  int n;
  while ((n = poll(p, 2, timeout_ms)) < 0 && errno == EINTR) {
  }
  if (n < 0) return {out, err};
  // POLLHUP or POLLERR without POLLIN is the end or a failure: a read says which.
  return {p[0].revents != 0, p[1].revents != 0};
}

void ChildProcess::Kill() {
  std::lock_guard lock(mu_);
  // Once reaped the pid may belong to someone else.
  if (!reaped_) kill(pid_, SIGKILL);
}

bool ChildProcess::exited() const {
  std::lock_guard lock(mu_);
  return reaped_;
}

bool ChildProcess::ReapIfEnded() {
  int status = 0;
  {
    std::lock_guard lock(mu_);
    if (reaped_) return true;
    pid_t got;
    while ((got = waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    // ECHILD: reaped behind our back (SIGCHLD ignored); nothing to wait for.
    if (got != pid_ && !(got < 0 && errno == ECHILD)) return false;
    reaped_ = true;
    exit_ = {status, spawn::StatusText(status)};
  }
  Finish(status);
  return true;
}

void ChildProcess::Finish(int status) {
  if (on_exit_) on_exit_({status, spawn::StatusText(status)});
}

ChildExit ChildProcess::Wait() {
  while (!ReapIfEnded()) {
    // Blocks until the child has ended but leaves it to ReapIfEnded, which
    // reaps under the lock that Kill takes.
    siginfo_t info{};
    if (waitid(P_PID, id_t(pid_), &info, WEXITED | WNOWAIT) < 0 && errno != EINTR && errno != ECHILD) break;
  }
  std::lock_guard lock(mu_);
  return exit_;
}

ChildExit ChildProcess::Stop(std::chrono::milliseconds grace) {
  CloseInput();
  if (pidfd_ >= 0 && grace.count() > 0) {
    pollfd p{pidfd_, POLLIN, 0};
    while (poll(&p, 1, int(grace.count())) < 0 && errno == EINTR) {
    }
  }
  Kill();
  return Wait();
}

}  // namespace tavrel::base

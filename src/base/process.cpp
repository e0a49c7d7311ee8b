#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/error.h"

extern char** environ;

namespace tavrel::base {
namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    if (pipe2(fd, O_CLOEXEC) != 0) throw Error(std::string("process: pipe: ") + std::strerror(errno));
  }
  ~Pipe() { CloseBoth(); }
  void Close(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
  void CloseBoth() {
    Close(0);
    Close(1);
  }
};

// write() to a pipe whose reader has gone, without the process-wide SIGPIPE:
// the signal is blocked for this thread during the call and the one the
// call raised is taken back, so EPIPE is all the caller sees.
ssize_t WriteNoSigpipe(int fd, const uint8_t* data, size_t n) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const ssize_t wrote = write(fd, data, n);
  const int saved = errno;
  if (wrote < 0 && saved == EPIPE) {
    const timespec now{};
    sigtimedwait(&pipe_only, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return wrote;
}

constexpr std::chrono::seconds kKilledGrace{1};

// Ends the child and waits for it; never blocks on a child still running.
int KillAndReap(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty()) throw Error("process: no program");
  const Bytes none;
  const Bytes& input = options.input != nullptr ? *options.input : none;
  const std::stop_token stop = options.stop;
  Pipe in, out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.input != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  if (options.keep_err) {
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw Error("process: start " + argv[0] + ": " + std::strerror(rc));
  in.Close(0);
  out.Close(1);
  err.Close(1);
  if (!options.keep_err) err.Close(0);
  fcntl(in.fd[1], F_SETFL, O_NONBLOCK);

  ProcessResult result;
  size_t written = 0;
  size_t out_bytes = 0;
  if (input.empty()) in.Close(1);
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  bool killed = false;
  std::chrono::steady_clock::time_point killed_at;
  std::string why;
  auto kill_for = [&](const char* reason) {
    if (killed) return;
    why = reason;
    kill(pid, SIGKILL);
    killed = true;
    killed_at = std::chrono::steady_clock::now();
  };
  char buf[65536];
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline)
      kill_for(stop.stop_requested() ? "process: cancelled" : "process: time limit reached");
    // A killed child's own children may hold the pipes open: not for long.
    if (killed && std::chrono::steady_clock::now() >= killed_at + kKilledGrace) break;
    pollfd fds[3] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}, {in.fd[1], POLLOUT, 0}};
    if (poll(fds, 3, 100) < 0) {
      if (errno == EINTR) continue;
      const std::string failed = std::strerror(errno);
      KillAndReap(pid);
      throw Error("process: poll: " + failed);
    }
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        (i == 0 ? out : err).Close(0);
        continue;
      }
      if (i == 0) {
        out_bytes += size_t(n);
        if (out_bytes > options.max_out) {
          kill_for("too much output");
        } else if (!options.on_out) {
          result.out.insert(result.out.end(), buf, buf + n);
        } else if (!killed && !options.on_out(std::span<const uint8_t>(reinterpret_cast<uint8_t*>(buf), size_t(n)))) {
          kill_for("process: output refused");
        }
      } else if (result.err.size() < (1 << 20)) {
        result.err.append(buf, size_t(n));
      }
    }
    if (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) {
      const ssize_t n = WriteNoSigpipe(in.fd[1], input.data() + written, input.size() - written);
      if (n > 0) written += size_t(n);
      if (n < 0 && errno != EAGAIN) written = input.size();
      if (written == input.size()) in.Close(1);
    }
  }
  in.Close(1);
  if (killed) {
    KillAndReap(pid);
    throw Error(why);
  }
  // Both outputs are closed, yet the child may run on: it gets the time left.
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) {
      KillAndReap(pid);
      throw Error(stop.stop_requested() ? "process: cancelled" : "process: time limit reached");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace tavrel::base

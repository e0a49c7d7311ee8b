#include "base/spawn.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"

extern char** environ;

namespace tavrel::base::spawn {

Pipe::Pipe(int record_bytes) {
  if (record_bytes <= 0) {
    if (pipe2(fd, O_CLOEXEC) != 0) throw Error(std::string("process: pipe: ") + std::strerror(errno));
    return;
  }
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0)
    throw Error(std::string("process: pipe: ") + std::strerror(errno));
  // The writer's send buffer bounds what is in flight (a stream socket's
  // receive buffer does not); the kernel caps it at its limit, which only
  // costs wake-ups.
  setsockopt(fd[1], SOL_SOCKET, SO_SNDBUF, &record_bytes, sizeof record_bytes);
  setsockopt(fd[0], SOL_SOCKET, SO_RCVLOWAT, &record_bytes, sizeof record_bytes);
}

void Pipe::Close(int i) {
  if (fd[i] >= 0) close(fd[i]);
  fd[i] = -1;
}

pid_t Start(const std::vector<std::string>& argv, int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int fds[3] = {in, out, err};
  for (int target = 0; target < 3; ++target) {
    if (fds[target] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, fds[target], target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // The child gets its three streams and nothing else: sockets the hub
  // opened without close-on-exec (listeners, the media port) must not
  // outlive it in a child, nor reach a program that is not ours.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw Error("process: start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

ssize_t WriteNoSigpipe(int fd, const uint8_t* data, size_t n) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const ssize_t wrote = write(fd, data, n);
  const int saved = errno;
  // Not only on EPIPE: a write that got part of its bytes out before the
  // reader went returns that count and still raises the signal.
  sigset_t pending;
  sigpending(&pending);
  if (sigismember(&pending, SIGPIPE)) {
    const timespec now{};
    sigtimedwait(&pipe_only, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return wrote;
}

int KillAndReap(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string StatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    if (sig == SIGKILL) return "signal: killed";
    const char* name = sigabbrev_np(sig);
    return "signal: " + (name ? std::string(name) : std::to_string(sig));
  }
  return "exit status unknown";
}

}  // namespace tavrel::base::spawn

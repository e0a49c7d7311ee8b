#include "testkit/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace tavrel::testkit {
namespace {

using SteadyClock = std::chrono::steady_clock;

int RemainingMs(SteadyClock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()).count();
  return left < 0 ? 0 : int(left);
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, ChildOptions options) : own_group_(options.own_group) {
  int in[2], out[2], err[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
      (options.pipe_stderr && ::pipe2(err, O_CLOEXEC) != 0)) {
    throw std::runtime_error("testkit: pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (options.pipe_stderr) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group_) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = ::posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  if (err[1] >= 0) ::close(err[1]);
  in_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  // A child that leaves early must not kill the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("testkit: cannot start " + argv[0]);
  }
}

Child::~Child() {
  Kill();
  for (int fd : {in_, out_fd_, err_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void Child::Kill() {
  if (pid_ <= 0) return;
  ::kill(KillTarget(), SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool Child::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(in_, data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

void Child::CloseInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// Reads whatever output is ready before until; false once both streams
// ended or time is up.
bool Child::Pump(SteadyClock::time_point until) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  int nfds = 0;
  pollfd active[2];
  for (auto& f : fds) {
    if (f.fd >= 0) active[nfds++] = f;
  }
  if (nfds == 0) return false;
  int ready = ::poll(active, nfds, RemainingMs(until));
  if (ready <= 0) return false;
  for (int i = 0; i < nfds; ++i) {
    if (!(active[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[65536];
    ssize_t n = ::read(active[i].fd, buf, sizeof buf);
    bool is_out = active[i].fd == out_fd_;
    if (n <= 0) {
      ::close(active[i].fd);
      (is_out ? out_fd_ : err_fd_) = -1;
    } else {
      (is_out ? out_ : err_).append(buf, size_t(n));
    }
  }
  return true;
}

bool Child::ReadUntil(std::string_view want, std::chrono::seconds hang_guard) {
  auto until = SteadyClock::now() + hang_guard;
  while (out_.find(want) == std::string::npos) {
    if (!Pump(until)) return false;
  }
  return true;
}

std::string Child::WaitLine(std::string_view prefix, std::chrono::seconds hang_guard) {
  auto until = SteadyClock::now() + hang_guard;
  while (true) {
    for (size_t nl; (nl = out_.find('\n', line_at_)) != std::string::npos;) {
      std::string line = out_.substr(line_at_, nl - line_at_);
      line_at_ = nl + 1;
      if (line.starts_with(prefix)) return line;
    }
    if (out_fd_ < 0 || !Pump(until)) {
      throw std::runtime_error("testkit: child printed no line starting \"" + std::string(prefix) + "\"");
    }
  }
}

Result Child::Wait(std::chrono::seconds hang_guard) {
  auto until = SteadyClock::now() + hang_guard;
  CloseInput();
  while ((out_fd_ >= 0 || err_fd_ >= 0) && Pump(until)) {
  }
  Result result;
  int status = 0;
  if (pid_ > 0) {
    if (out_fd_ >= 0 || err_fd_ >= 0) ::kill(KillTarget(), SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = out_;
  result.err = err_;
  return result;
}

Result Run(const std::vector<std::string>& argv, std::string_view input, std::chrono::seconds hang_guard) {
  Child child(argv);
  child.Write(input);
  return child.Wait(hang_guard);
}

}  // namespace tavrel::testkit

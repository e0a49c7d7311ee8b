#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/error.h"
#include "base/spawn.h"

namespace tavrel::base {
namespace {

using spawn::KillAndReap;
using spawn::Pipe;
using spawn::WriteNoSigpipe;

constexpr std::chrono::seconds kKilledGrace{1};

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty()) throw Error("process: no program");
  const Bytes none;
  const Bytes& input = options.input != nullptr ? *options.input : none;
  const std::stop_token stop = options.stop;
  Pipe in, out, err;
  const pid_t pid = spawn::Start(argv, options.input != nullptr ? in.fd[0] : -1, out.fd[1], options.keep_err ? err.fd[1] : -1);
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

bool IsExecutableFile(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0;
}

std::optional<std::string> FindOnPath(std::string_view name,
                                      const std::function<bool(const std::filesystem::path&)>& usable) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::filesystem::path dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (!dir.is_absolute()) continue;
    const auto file = dir / name;
    if (usable(file)) return file.string();
  }
  return std::nullopt;
}

}  // namespace tavrel::base

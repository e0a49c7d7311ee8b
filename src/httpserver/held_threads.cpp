#include "httpserver/held_threads.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <string>

namespace tavrel::httpserver {

ThreadId ThisThread() {
  ThreadId id{.tid = ::gettid()};
  // Fails only for a thread that is gone. CLOCK_THREAD_CPUTIME_ID is no
  // stand-in: read by the watcher, it would be the watcher's own clock.
  ::pthread_getcpuclockid(::pthread_self(), &id.cpu_clock);
  return id;
}

std::optional<bool> ParseRunnable(std::string_view stat) {
  // "tid (name) state ppid ..."; the name may hold spaces and parentheses.
  size_t name_end = stat.rfind(')');
  if (name_end == stat.npos || stat.substr(name_end + 1, 1) != " ") return std::nullopt;
  std::string_view rest = stat.substr(name_end + 2);
  if (rest.size() < 2 || rest[1] != ' ') return std::nullopt;
  return rest[0] == 'R';
}

std::optional<ThreadSample> SampleThread(const ThreadId& thread) {
  timespec cpu;
  if (::clock_gettime(thread.cpu_clock, &cpu) != 0) return std::nullopt;
  std::string path = "/proc/self/task/" + std::to_string(thread.tid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  auto runnable = ParseRunnable(std::string_view(buf, size_t(n)));
  if (!runnable) return std::nullopt;
  return ThreadSample{.runnable = *runnable, .cpu_ns = int64_t(cpu.tv_sec) * 1'000'000'000 + cpu.tv_nsec};
}

bool AnotherThreadHelps(std::span<const ThreadSample> before, std::span<const ThreadSample> now) {
  for (size_t i = 0; i < now.size(); ++i) {
    if (!now[i].runnable) continue;
    if (before.size() != now.size() || now[i].cpu_ns - before[i].cpu_ns < kComputingNs) return false;
  }
  return !now.empty();
}

}  // namespace tavrel::httpserver

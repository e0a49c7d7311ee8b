#include "httpserver/held_threads.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>

namespace tavrel::httpserver {

std::optional<ThreadSample> ParseThreadStat(std::string_view stat, long ticks) {
  // "tid (name) state ppid ..."; the name may hold spaces and parentheses.
  size_t name_end = stat.rfind(')');
  if (name_end == stat.npos || ticks <= 0) return std::nullopt;
  std::string_view rest = stat.substr(name_end + 1);
  // The fields after the name, from the state (field 3) to stime (field 15).
  std::string_view fields[13];
  for (auto& f : fields) {
    size_t start = rest.find_first_not_of(' ');
    if (start == rest.npos) return std::nullopt;
    rest.remove_prefix(start);
    size_t end = std::min(rest.find(' '), rest.size());
    f = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  if (fields[0].size() != 1) return std::nullopt;
  int64_t cpu_ticks = 0;
  for (std::string_view f : {fields[11], fields[12]}) {  // utime, stime
    int64_t v = 0;
    auto [end, err] = std::from_chars(f.data(), f.data() + f.size(), v);
    if (err != std::errc() || end != f.data() + f.size() || v < 0) return std::nullopt;
    cpu_ticks += v;
  }
  return ThreadSample{.runnable = fields[0][0] == 'R', .cpu_ns = cpu_ticks * (1'000'000'000 / ticks)};
}

std::optional<ThreadSample> SampleThread(pid_t tid) {
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  return ParseThreadStat(std::string_view(buf, size_t(n)), ticks);
}

bool AnotherThreadHelps(std::span<const ThreadSample> before, std::span<const ThreadSample> now, int64_t elapsed_ns) {
  for (size_t i = 0; i < now.size(); ++i) {
    if (!now[i].runnable) continue;
    if (before.size() != now.size() || elapsed_ns <= 0) return false;
    if (now[i].cpu_ns - before[i].cpu_ns < elapsed_ns / 2) return false;
  }
  return !now.empty();
}

}  // namespace tavrel::httpserver

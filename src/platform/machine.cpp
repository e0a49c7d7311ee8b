#include "platform/machine.h"

#include <malloc.h>
#include <sched.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/error.h"

namespace tavrel::platform {
namespace {

std::optional<std::string> ReadSmallFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::optional<int64_t> ProcessCpuNs() {
  // Fields 14 and 15 of /proc/self/stat (utime, stime) in clock ticks; the
  // command name (field 2) may hold blanks and parentheses, so counting
  // starts after its last ')'.
  auto stat = ReadSmallFile("/proc/self/stat");
  if (!stat) return std::nullopt;
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(stat->substr(close + 1));
  std::string field;
  int64_t utime = 0, stime = 0;
  // After ')' come field 3 (state) onwards: utime is the 12th, stime the 13th.
  for (int i = 3; i <= 15 && (in >> field); ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  if (!in) return std::nullopt;
  long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::nullopt;
  return (utime + stime) * (1'000'000'000 / ticks);
}

std::optional<int64_t> ProcessMemoryBytes() {
  // statm's second field: resident pages.
  auto statm = ReadSmallFile("/proc/self/statm");
  if (!statm) return std::nullopt;
  std::istringstream in(*statm);
  int64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return std::nullopt;
  return resident * sysconf(_SC_PAGESIZE);
}

std::filesystem::path RunningProgram() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) throw Error("platform: the running program's path: " + ec.message());
  return exe;
}

int64_t AllocatedBytes() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<int64_t>(m.arena + m.hblkhd);
}

int64_t DiskFree(const std::filesystem::path& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

int CpuCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace tavrel::platform

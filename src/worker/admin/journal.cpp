#include "worker/admin/journal.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/json.h"

namespace tavrel::worker {
namespace {

std::mutex& JournalMutex() {
  static std::mutex mu;
  return mu;
}

std::string OsUser() {
  char buf[4096];
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_name != nullptr) {
    return found->pw_name;
  }
  const char* env = std::getenv("USERNAME");
  return env != nullptr ? env : "";
}

int64_t SystemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void ThrowErrno(std::string_view what, const std::filesystem::path& path) {
  throw Error("worker: admin journal " + std::string(what) + " " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

std::string JournalLine(const JournalEntry& entry) {
  json::OrderedJson j;
  j["at_ms"] = entry.at_ms;
  j["action"] = entry.action;
  if (!entry.level.empty()) j["level"] = entry.level;
  j["os_user"] = OsUser();
  j["via"] = entry.via;
  if (!entry.detail.empty()) j["detail"] = entry.detail;
  // Details can carry outside text (a device name); Dump replaces broken
  // UTF-8 so the entry is still written.
  return json::Dump(j);
}

void AppendJournal(const std::filesystem::path& data_dir, const JournalEntry& entry) {
  std::string line = JournalLine(entry);
  line += '\n';
  const auto path = data_dir / kJournalFile;
  std::lock_guard lock(JournalMutex());
  // O_NOFOLLOW: a link planted in the data directory must not make the hub
  // append to some other file.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) ThrowErrno("open", path);
  // One write per entry, so lines of two processes never interleave.
  ssize_t n = ::write(fd, line.data(), line.size());
  int write_errno = errno;
  int closed = ::close(fd);
  if (n < 0) {
    errno = write_errno;
    ThrowErrno("write", path);
  }
  if (static_cast<size_t>(n) != line.size()) throw Error("worker: admin journal write " + path.string() + ": short write");
  if (closed != 0) ThrowErrno("close", path);
}

void Journal(const std::filesystem::path& data_dir, std::string_view action, std::string_view via,
             std::vector<std::string> detail) {
  AppendJournal(data_dir, {SystemNowMs(), std::string(action), "", std::string(via), std::move(detail)});
}

void JournalFactoryReset(const std::filesystem::path& data_dir, std::string_view via) {
  AppendJournal(data_dir, {SystemNowMs(), "reset", "factory", std::string(via), {"everything"}});
}

std::vector<std::string> ReadJournal(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kJournalFile;
  std::lock_guard lock(JournalMutex());
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    ThrowErrno("open", path);
  }
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int read_errno = errno;
      ::close(fd);
      errno = read_errno;
      ThrowErrno("read", path);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  std::vector<std::string> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string_view line(content.data() + start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    try {
      json::Parse(line);
      lines.emplace_back(line);
    } catch (const json::DecodeError&) {
      // A damaged or half-written line is left out; the others still count.
    }
  }
  return lines;
}

}  // namespace tavrel::worker

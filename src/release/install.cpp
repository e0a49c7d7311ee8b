#include "release/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/error.h"
#include "base/files.h"

namespace tavrel::release {
namespace {

[[noreturn]] void Fail(std::string_view what, const fs::path& path, int err = errno) {
  throw Error("release: " + std::string(what) + " " + path.string() + ": " + std::strerror(err));
}

fs::path WithSuffix(const fs::path& exe, const char* suffix) {
  fs::path p = exe;
  p += suffix;
  return p;
}

void Report(const StepHook& hook, Step step) {
  if (hook) hook(step);
}

void RemoveIfThere(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) Fail("remove", path);
}

void SyncDirOf(const fs::path& path) {
  fs::path dir = path.parent_path();
  base::SyncDir(dir.empty() ? fs::path(".") : dir);
}

// Creates `path` exclusively with `mode` and writes `data` to disk.
void WriteNew(const fs::path& path, std::span<const uint8_t> data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) Fail("create", path);
  int err = 0;
  // The umask must not narrow the program's mode.
  if (::fchmod(fd, mode) != 0) err = errno;
  for (size_t off = 0; err == 0 && off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) off += static_cast<size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) Fail("write", path, err);
}

// Makes `to` a second name of `from`'s file, or a flushed copy where the
// file system has no hard links. `from` itself is never moved.
void KeepAs(const fs::path& from, const fs::path& to) {
  RemoveIfThere(to);
  if (::link(from.c_str(), to.c_str()) == 0) return;
  if (errno != EPERM && errno != EXDEV && errno != EOPNOTSUPP && errno != EMLINK) Fail("link", to);
  std::error_code ec;
  fs::copy_file(from, to, ec);
  if (ec) Fail("copy", to, ec.value());
  int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("open", to);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) Fail("sync", to, err);
}

}  // namespace

fs::path NewPath(const fs::path& exe) { return WithSuffix(exe, ".new"); }
fs::path PreviousPath(const fs::path& exe) { return WithSuffix(exe, ".previous"); }
fs::path FailedPath(const fs::path& exe) { return WithSuffix(exe, ".failed"); }

fs::path Install(const fs::path& exe, std::span<const uint8_t> program, const StepHook& hook) {
  struct stat st;
  if (::stat(exe.c_str(), &st) != 0) Fail("stat", exe);
  const fs::path next = NewPath(exe), previous = PreviousPath(exe);

  RemoveIfThere(next);
  try {
    WriteNew(next, program, (st.st_mode & 0777) | S_IRUSR | S_IXUSR);
    Report(hook, Step::kNewWritten);
    KeepAs(exe, previous);
    SyncDirOf(exe);
    Report(hook, Step::kPreviousSaved);
    if (::rename(next.c_str(), exe.c_str()) != 0) Fail("rename", next);
  } catch (...) {
    ::unlink(next.c_str());
    throw;
  }
  SyncDirOf(exe);
  Report(hook, Step::kSwapped);
  return previous;
}

void Rollback(const fs::path& exe, const fs::path& previous, const StepHook& hook) {
  struct stat st;
  if (::stat(previous.c_str(), &st) != 0) Fail("stat", previous);
  if (::access(exe.c_str(), F_OK) == 0) {
    KeepAs(exe, FailedPath(exe));
    SyncDirOf(exe);
    Report(hook, Step::kFailedSaved);
  } else if (errno != ENOENT) {
    Fail("stat", exe);
  }
  if (::rename(previous.c_str(), exe.c_str()) != 0) Fail("rename", previous);
  SyncDirOf(exe);
  Report(hook, Step::kRestored);
}

}  // namespace tavrel::release

#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavrel::base {
namespace {

[[noreturn]] void Fail(std::string_view what, const fs::path& path, int err = errno) {
  throw Error(std::string(what) + " " + path.string() + ": " + std::strerror(err));
}

// Closes the descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

void WriteAll(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("write", path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Writes data to the new file fd (0600, flushed, given mtime when set) and
// closes it; removes tmp on failure.
void FillTemp(Fd& fd, const fs::path& tmp, std::string_view data, const std::optional<struct timespec>& mtime) {
  try {
    WriteAll(fd.get(), data, tmp);
    if (mtime) {
      const struct timespec times[2] = {*mtime, *mtime};
      if (::futimens(fd.get(), times) != 0) Fail("set times of", tmp);
    }
    if (::fsync(fd.get()) != 0) Fail("sync", tmp);
    if (::close(fd.release()) != 0) Fail("close", tmp);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

// Writes data to tmp (0600, flushed).
void WriteTemp(const fs::path& tmp, std::string_view data, const std::optional<struct timespec>& mtime = std::nullopt) {
  // A leftover from a crash may be anything (even a link planted there):
  // remove it rather than write through it.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) Fail("remove", tmp);
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) Fail("create", tmp);
  FillTemp(fd, tmp, data, mtime);
}

fs::path DirOf(const fs::path& path) {
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

}  // namespace

void MakeOwnerOnlyDir(const fs::path& dir) {
  // Missing parents are made 0700 as well (create_directories would give
  // them the umask's rights, usually 0755); existing ones are left as they are.
  fs::path made;
  for (const fs::path& part : dir.lexically_normal()) {
    made /= part;
    struct stat st {};
    if (part.empty() || ::stat(made.c_str(), &st) == 0) continue;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) Fail("create directory", made);
  }
  // mkdir honours the umask; narrow explicitly, also for a directory that
  // already existed with wider rights.
  if (::chmod(dir.c_str(), 0700) != 0) Fail("protect directory", dir);
}

void MakeParentDir(const fs::path& file) {
  if (!file.has_parent_path()) return;
  std::error_code ec;
  if (!fs::exists(file.parent_path(), ec)) MakeOwnerOnlyDir(file.parent_path());
}

void WriteFileAtomic(const fs::path& path, std::string_view data, const AtomicWrite& how) {
  fs::path tmp = path;
  tmp += ".tmp";
  if (how.unique_temp) {
    std::string name = tmp.string() + ".XXXXXX";
    Fd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.get() < 0) Fail("create", name);
    tmp = name;
    FillTemp(fd, tmp, data, how.mtime);
  } else {
    WriteTemp(tmp, data, how.mtime);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    Fail("rename", path, err);
  }
  SyncDir(DirOf(path));
}

bool CreateFileAtomic(const fs::path& path, std::string_view data) {
  // Racing creators each need their own temporary file.
  static std::atomic<uint64_t> counter{0};
  fs::path tmp = path;
  tmp += "." + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".tmp";
  WriteTemp(tmp, data);
  // link() fails with EEXIST when the target exists: an atomic "create if
  // absent" that never exposes a partial file.
  int rc = ::link(tmp.c_str(), path.c_str());
  int err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    if (err == EEXIST) return false;
    Fail("create", path, err);
  }
  SyncDir(DirOf(path));
  return true;
}

std::optional<std::string> ReadFile(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    Fail("open", path);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::optional<std::string> ReadInside(const fs::path& dir, std::string_view rel, size_t max_bytes) {
  std::vector<std::string_view> parts;
  for (size_t at = 0; at <= rel.size();) {
    size_t slash = rel.find('/', at);
    if (slash == std::string_view::npos) slash = rel.size();
    parts.push_back(rel.substr(at, slash - at));
    at = slash + 1;
  }
  for (std::string_view p : parts) {
    if (p.empty() || p == "." || p == ".." || p.find('\0') != std::string_view::npos) return std::nullopt;
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; fd >= 0 && i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const std::string name(parts[i]);
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY));
    ::close(fd);
    fd = next;
  }
  Fd at(fd);
  struct stat st;
  if (at.get() < 0 || ::fstat(at.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > max_bytes) return std::nullopt;
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(at.get(), out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // the file shrank or failed: no half copy
    done += static_cast<size_t>(n);
  }
  return out;
}

void SyncDir(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) Fail("open directory", dir);
  if (::fsync(fd.get()) != 0) Fail("sync directory", dir);
}

fs::path JoinInside(const fs::path& dir, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    throw Error("tavrel: invalid file name");
  }
  return dir / fs::path(name);
}

}  // namespace tavrel::base

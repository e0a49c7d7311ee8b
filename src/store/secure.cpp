#include "store/secure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"

namespace tavrel::store {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void Fail(std::string_view what, const fs::path& path, int err = errno) {
  throw Error(std::string(what) + " " + path.string() + ": " + std::strerror(err));
}

// Gives an existing entry its owner-only mode after checking who owns it.
void Narrow(const fs::path& path, mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) Fail("stat", path);
  if (S_ISLNK(st.st_mode)) throw Error("store: " + path.string() + " is a symbolic link");
  if (st.st_uid != ::geteuid()) throw Error("store: " + path.string() + " is owned by another user");
  if ((st.st_mode & 07777) != mode && ::chmod(path.c_str(), mode) != 0) Fail("protect", path);
}

}  // namespace

void SecureDir(const fs::path& dir) {
  base::MakeOwnerOnlyDir(dir);
  Narrow(dir, 0700);
}

void SecureFile(const fs::path& path, bool create) {
  if (create) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) Fail("open", path);
    ::close(fd);
  } else if (struct stat st {}; ::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    Fail("stat", path);
  }
  Narrow(path, 0600);
}

void WriteSecret(const fs::path& path, std::string_view data) { base::WriteFileAtomic(path, data); }

std::string AdminSID(const fs::path& dir) {
  fs::path path = dir / "admin.sid";
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  bool trusted = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == 0);
  char buf[64];
  ssize_t n = trusted ? ::read(fd, buf, sizeof buf) : -1;
  ::close(fd);
  if (n <= 0 || static_cast<size_t>(n) == sizeof buf) return {};

  std::string_view text(buf, static_cast<size_t>(n));
  text = base::Trim(text);
  uid_t uid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || uid == ::geteuid()) return {};
  return std::string(text);
}

}  // namespace tavrel::store

#include "store/secure.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"

namespace tavrel::store {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void Fail(std::string_view what, const fs::path& path, int err = errno) {
  throw Error(std::string(what) + " " + path.string() + ": " + std::strerror(err));
}

struct AclFree {
  void operator()(void* acl) const { acl_free(acl); }
};
using Acl = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

void SetAcl(const fs::path& path, acl_type_t type, const std::string& text) {
  Acl acl(acl_from_text(text.c_str()));
  if (!acl || acl_set_file(path.c_str(), type, acl.get()) != 0) Fail("protect", path);
}

// The owner and the admin uid get the same rights (rwx on a directory, rw
// on a file); the group and everyone else none. A directory carries the list
// as its default too, as the owner-only list is inherited on Windows, so
// entries made inside start from it; their creation mode still narrows the
// admin's share until they are narrowed themselves.
void GrantAdmin(const fs::path& path, bool dir, uid_t admin) {
  std::string rights = dir ? "rwx" : "rw-";
  std::string text = "u::" + rights + ",u:" + std::to_string(admin) + ":" + rights + ",g::---,m::" + rights +
                     ",o::---";
  SetAcl(path, ACL_TYPE_ACCESS, text);
  if (dir) SetAcl(path, ACL_TYPE_DEFAULT, text);
}

// Drops the entries a former admin.sid gave: chmod alone would only change
// the mask, and could widen them again.
void DropAcl(const fs::path& path, bool dir, mode_t mode) {
  int extended = acl_extended_file_nofollow(path.c_str());
  if (extended < 0) {
    // A file system without access lists holds none to drop.
    if (errno == ENOTSUP) return;
    Fail("protect", path);
  }
  if (extended == 0) return;
  Acl acl(acl_from_mode(mode));
  if (!acl || acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl.get()) != 0) Fail("protect", path);
  if (dir && acl_delete_def_file(path.c_str()) != 0) Fail("protect", path);
}

std::optional<uid_t> AdminUid(const fs::path& dir) {
  std::string text = AdminSID(dir);
  uid_t uid = 0;
  if (text.empty() || std::from_chars(text.data(), text.data() + text.size(), uid).ec != std::errc()) {
    return std::nullopt;
  }
  return uid;
}

// Gives an existing entry the owner-only access list after checking who
// owns it: its owner, and the account of admin.sid (read from the directory
// itself, or from the one that holds a file) when there is one.
void Narrow(const fs::path& path, mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) Fail("stat", path);
  if (S_ISLNK(st.st_mode)) throw Error("store: " + path.string() + " is a symbolic link");
  if (st.st_uid != ::geteuid()) throw Error("store: " + path.string() + " is owned by another user");
  bool dir = S_ISDIR(st.st_mode);
  if (auto admin = AdminUid(dir ? path : path.parent_path())) {
    GrantAdmin(path, dir, *admin);
    return;
  }
  DropAcl(path, dir, mode);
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

void WriteSecret(const fs::path& path, std::string_view data) {
  base::WriteFileAtomic(path, data);
  Narrow(path, 0600);
}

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

#include "vision/gallery/secure_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"

namespace tavrel::gallery {
namespace {

void MakeDirs(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) throw Error("gallery: cannot create directory");
  }
}

}  // namespace

void SecurePath(const std::filesystem::path& path, bool is_dir) {
  if (is_dir) MakeDirs(path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT || is_dir) throw Error("gallery: cannot stat storage");
    if (path.filename() != "gallery.db") return;
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw Error("gallery: cannot create database file");
    ::close(fd);
    return;
  }
  bool dir = S_ISDIR(st.st_mode);
  bool ok = is_dir ? dir : S_ISREG(st.st_mode);
  if (!ok) throw Error("gallery: unexpected file type in storage directory");
  mode_t want = is_dir ? 0700 : 0600;
  if ((st.st_mode & 0777 & ~want) != 0 && ::chmod(path.c_str(), st.st_mode & want) != 0) {
    throw Error("gallery: cannot stat storage");
  }
}

}  // namespace tavrel::gallery

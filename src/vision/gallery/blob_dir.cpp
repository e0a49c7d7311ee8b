#include "vision/gallery/blob_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <unordered_set>

#include "base/aes_gcm.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/ids.h"
#include "vision/gallery/errors.h"

namespace tavrel::gallery {
namespace {

constexpr char kWriteFailed[] = "gallery: cannot write sample storage";
constexpr char kReadFailed[] = "gallery: cannot read sample storage";
// The largest sealed file: a whole original plus nonce and tag. Anything
// bigger was not written by us and is refused before it is read.
constexpr size_t kMaxSealedBytes = kMaxSampleBytes + base::kGcmNonceBytes + base::kGcmTagBytes;

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool WriteAll(int fd, std::span<const uint8_t> data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool IsBlobName(std::string_view name) {
  if (name.size() != 32) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string BlobDir::Write(const Sealer& sealer, std::span<const uint8_t> data, Parts parts) const {
  std::string name = base::HexEncode(base::RandomBytes(16));
  base::Bytes sealed = sealer.Seal(data, parts);
  std::filesystem::path final_path = dir_ / name;
  std::filesystem::path tmp = dir_ / (name + ".tmp");
  bool ok = false;
  {
    Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (f.fd < 0) throw Error(kWriteFailed);
    ok = WriteAll(f.fd, sealed) && ::fsync(f.fd) == 0;
    ok = ::close(std::exchange(f.fd, -1)) == 0 && ok;
  }
  ok = ok && ::rename(tmp.c_str(), final_path.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    throw Error(kWriteFailed);
  }
  try {
    base::SyncDir(dir_);
  } catch (const std::exception&) {
    ::unlink(final_path.c_str());
    throw Error(kWriteFailed);
  }
  return name;
}

base::Bytes BlobDir::Read(const Sealer& sealer, std::string_view name, Parts parts) const {
  if (!IsBlobName(name)) throw Error(kErrNotFound);
  std::filesystem::path path = dir_ / std::string(name);
  Fd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  struct stat st {};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMaxSealedBytes) {
    throw Error(kReadFailed);
  }
  base::Bytes sealed(static_cast<size_t>(st.st_size));
  size_t off = 0;
  while (off < sealed.size()) {
    ssize_t n = ::read(f.fd, sealed.data() + off, sealed.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Error(kReadFailed);  // shrank while read, or failed
    off += static_cast<size_t>(n);
  }
  return sealer.Open(sealed, parts);
}

void BlobDir::Remove(std::string_view name) const {
  if (!IsBlobName(name)) return;
  std::filesystem::path path = dir_ / std::string(name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && log_) log_("gallery: a sample file could not be removed");
}

void BlobDir::Sweep(const std::vector<std::string>& referenced) const {
  std::unordered_set<std::string_view> keep(referenced.begin(), referenced.end());
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir(dir_.c_str()));
  if (!dir) throw Error(kReadFailed);
  int removed = 0;
  int fd = ::dirfd(dir.get());
  errno = 0;
  while (dirent* e = ::readdir(dir.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || keep.contains(name)) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::unlinkat(fd, e->d_name, 0) == 0) ++removed;
  }
  if (removed > 0 && log_) log_("gallery: removed " + std::to_string(removed) + " orphaned sample files");
}

}  // namespace tavrel::gallery

#include "vision/gallery/blob_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <unordered_set>

#include "base/aes_gcm.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/ids.h"
#include "vision/gallery/errors.h"

namespace tavrel::gallery {
namespace {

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
  const base::Bytes sealed = sealer.Seal(data, parts);
  std::string name = std::move(WriteSealed({&sealed, 1}).front());
  if (name.empty()) throw Error(kErrWriteStorage);
  return name;
}

std::vector<std::string> BlobDir::WriteSealed(std::span<const base::Bytes> sealed) const {
  std::vector<std::string> names;
  names.reserve(sealed.size());
  // Files open at once, each written and its write-back started before the
  // first is flushed: the first flush then commits the blocks of all of
  // them, and the others mostly only wait for their own data.
  constexpr size_t kOpenAtOnce = 16;
  struct Tmp {
    Fd f{-1};
    std::string name;
    std::filesystem::path path;
  };
  for (size_t from = 0; from < sealed.size(); from += kOpenAtOnce) {
    std::deque<Tmp> open;
    for (const base::Bytes& value : sealed.subspan(from, std::min(kOpenAtOnce, sealed.size() - from))) {
      Tmp& t = open.emplace_back();
      t.name = base::HexEncode(base::RandomBytes(16));
      t.path = dir_ / (t.name + ".tmp");
      t.f.fd = ::open(t.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (t.f.fd < 0) {
        t.name.clear();
      } else if (!WriteAll(t.f.fd, value)) {
        ::close(std::exchange(t.f.fd, -1));
      } else {
        ::sync_file_range(t.f.fd, 0, 0, SYNC_FILE_RANGE_WRITE);  // a hint: the fsync below decides
      }
    }
    for (Tmp& t : open) {
      if (t.name.empty()) {
        names.emplace_back();
        continue;
      }
      bool ok = t.f.fd >= 0 && ::fsync(t.f.fd) == 0;
      ok = (t.f.fd < 0 || ::close(std::exchange(t.f.fd, -1)) == 0) && ok;
      ok = ok && ::rename(t.path.c_str(), (dir_ / t.name).c_str()) == 0;
      if (!ok) {
        ::unlink(t.path.c_str());
        t.name.clear();
      }
      names.push_back(std::move(t.name));
    }
  }
  // Every rename is made durable by one flush of the folder.
  if (std::all_of(names.begin(), names.end(), [](const std::string& n) { return n.empty(); })) return names;
  try {
    base::SyncDir(dir_);
  } catch (const std::exception&) {
    for (const std::string& name : names)
      if (!name.empty()) ::unlink((dir_ / name).c_str());
    throw Error(kErrWriteStorage);
  }
  return names;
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

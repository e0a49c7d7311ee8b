#include "worker/review/picture_version.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "analysis/pictures.h"

namespace tavrel::worker {
namespace {

int64_t MTimeOf(const struct stat& st) { return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec; }

}  // namespace

int64_t PictureMTimeNs(const std::filesystem::path& data_dir, std::string_view snapshot) {
  const auto file = analysis::SnapshotPath(data_dir, snapshot);
  struct stat st {};
  if (!file || ::stat(file->c_str(), &st) != 0) return 0;
  return MTimeOf(st);
}

int64_t PictureVersion(const std::filesystem::path& data_dir, std::string_view snapshot) {
  return PictureMTimeNs(data_dir, snapshot) / 1'000'000;
}

PictureVersions::PictureVersions(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

PictureVersions::~PictureVersions() {
  if (const int fd = folder_.load(); fd >= 0) ::close(fd);
}

int PictureVersions::Folder() const {
  int fd = folder_.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  fd = ::open(data_dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int none = -1;
  if (folder_.compare_exchange_strong(none, fd, std::memory_order_acq_rel)) return fd;
  ::close(fd);  // another call opened it first
  return none;
}

int64_t PictureVersions::MTimeNs(const std::string& snapshot) const {
  if (!analysis::SnapshotPathAllowed(snapshot)) return 0;
  const int folder = Folder();
  // A folder that cannot be opened (not made yet): the path, as before.
  if (folder < 0) return PictureMTimeNs(data_dir_, snapshot);
  struct stat st {};
  if (::fstatat(folder, snapshot.c_str(), &st, 0) != 0) return 0;
  return MTimeOf(st);
}

}  // namespace tavrel::worker

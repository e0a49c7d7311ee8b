#include "worker/review/picture_version.h"

#include <sys/stat.h>

#include "analysis/pictures.h"

namespace tavrel::worker {

int64_t PictureMTimeNs(const std::filesystem::path& data_dir, std::string_view snapshot) {
  const auto file = analysis::SnapshotPath(data_dir, snapshot);
  struct stat st {};
  if (!file || ::stat(file->c_str(), &st) != 0) return 0;
  return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

int64_t PictureVersion(const std::filesystem::path& data_dir, std::string_view snapshot) {
  return PictureMTimeNs(data_dir, snapshot) / 1'000'000;
}

}  // namespace tavrel::worker

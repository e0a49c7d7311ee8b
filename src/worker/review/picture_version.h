// The version of an event picture that picture links carry ("&v="), so that
// a rewritten snapshot is fetched again rather than taken from a cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavrel::worker {

// The snapshot file's modification time in Unix ns; 0 when the path is
// refused (analysis::SnapshotPath) or the file cannot be read. Never throws.
int64_t PictureMTimeNs(const std::filesystem::path& data_dir, std::string_view snapshot);

// PictureMTimeNs in Unix ms. Never throws.
int64_t PictureVersion(const std::filesystem::path& data_dir, std::string_view snapshot);

// The same versions for the pictures of a page of events: each file is
// looked up from the data folder, opened once on first use and held, so no
// call walks the folder's own path or builds one. The folder is the worker's
// for its whole run, as its database is. Any thread.
class PictureVersions {
 public:
  explicit PictureVersions(std::filesystem::path data_dir);
  ~PictureVersions();
  PictureVersions(const PictureVersions&) = delete;
  PictureVersions& operator=(const PictureVersions&) = delete;

  // PictureMTimeNs(data_dir, snapshot).
  int64_t MTimeNs(const std::string& snapshot) const;
  // PictureVersion(data_dir, snapshot).
  int64_t Version(const std::string& snapshot) const { return MTimeNs(snapshot) / 1'000'000; }

 private:
  // The folder's descriptor; -1 while it cannot be opened (tried again at
  // the next call).
  int Folder() const;

  const std::filesystem::path data_dir_;
  mutable std::atomic<int> folder_{-1};
};

}  // namespace tavrel::worker

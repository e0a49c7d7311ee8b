// A person's export: one ZIP archive of everything the gallery knows about
// them. It holds the person's name and every original picture IN CLEAR: it
// is for the owner only, and the caller must send it to nobody else.
//
// The archive is written to a file of its own, never to memory (a person
// may have hundreds of MiB of originals): an owner-only file under the
// caller's temporary directory that has no name from the start
// (zip_target.h), so nothing is left behind on success, on every failure
// and when the hub is killed mid-export. The caller reads it through the
// open descriptor of the ExportFile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace tavrel::gallery {

// An open, already unlinked archive; closed by the destructor.
class ExportFile {
 public:
  ExportFile(int fd, int64_t size) : fd_(fd), size_(size) {}
  ExportFile(ExportFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_) {}
  ExportFile& operator=(ExportFile&&) = delete;
  ~ExportFile();
  // Positioned at the start.
  int fd() const { return fd_; }
  int64_t size() const { return size_; }

 private:
  int fd_;
  int64_t size_;
};

// What every export's file under the temporary directory is named after,
// when it has a name at all (zip_target.h); and the folders an earlier
// version wrote there.
inline constexpr char kExportPrefix[] = "tavrel-export-";

// Removes every entry named kExportPrefix... directly under dir: what a hub
// killed mid-export left. Failures are passed over (the next sweep tries
// again).
void SweepExports(const std::filesystem::path& dir);

// The extension of an original from its first bytes: ".jpg", ".png",
// ".mov", ".heic", ".mp4" (another ISO media brand) or ".bin".
std::string FileExt(std::string_view bytes);

}  // namespace tavrel::gallery

// A person's export: one ZIP archive of everything the gallery knows about
// them. It holds the person's name and every original picture IN CLEAR: it
// is for the owner only, and the caller must send it to nobody else.
//
// The archive is written to a file of its own, never to memory (a person
// may have hundreds of MiB of originals): an owner-only file in a fresh
// 0700 folder under the caller's temporary directory, unlinked (folder and
// all) before Export returns, on success and on every failure. The caller
// reads it through the open descriptor of the ExportFile.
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

// The extension of an original from its first bytes: ".jpg", ".png",
// ".mov", ".heic", ".mp4" (another ISO media brand) or ".bin".
std::string FileExt(std::string_view bytes);

}  // namespace tavrel::gallery

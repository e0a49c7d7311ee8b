// The sealed sample files in the gallery's blobs directory: one sealed value
// per original or thumbnail, named by 32 lower-case hex digits drawn at
// random and never reused.
//
// Thread-safe: names are random and files are created exclusively, so
// writers never collide. Names are checked before any path is built, and
// every file opens without following a symbolic link.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "vision/gallery/keyset.h"

namespace tavrel::gallery {

// The largest original a sample may have (10 MiB).
inline constexpr size_t kMaxSampleBytes = 10 * 1024 * 1024;
// The error of a sample file that could not be written.
inline constexpr char kErrWriteStorage[] = "gallery: cannot write sample storage";

// True for exactly 32 characters of 0-9 and a-f.
bool IsBlobName(std::string_view name);

class BlobDir {
 public:
  using LogFn = std::function<void(std::string_view line)>;
  BlobDir(std::filesystem::path dir, LogFn log) : dir_(std::move(dir)), log_(std::move(log)) {}

  // Seals data and writes it as a new file (".tmp" created exclusively with
  // 0600, flushed, renamed, the folder flushed); returns its name. Throws
  // Error "gallery: cannot write sample storage", leaving no file.
  std::string Write(const Sealer& sealer, std::span<const uint8_t> data, Parts parts) const;
  // Writes each sealed value as a new file: every ".tmp" flushed, then all
  // renamed, then the folder flushed once for all of them. Returns each
  // value's name, or an empty name for one whose file could not be written
  // (nothing of it is left). Throws Error kErrWriteStorage, leaving none of
  // the files, when the folder cannot be flushed.
  std::vector<std::string> WriteSealed(std::span<const base::Bytes> sealed) const;
  // The opened content. Throws kErrNotFound for a malformed name (no path
  // is built), "gallery: cannot read sample storage" for a missing,
  // unreadable or oversized file, kErrDecrypt for one that does not open.
  base::Bytes Read(const Sealer& sealer, std::string_view name, Parts parts) const;
  // Removes the file; a malformed name or a missing file is ignored, other
  // failures are logged without the name.
  void Remove(std::string_view name) const;
  // Removes every file that is not named in referenced (leftover ".tmp"
  // files, files of deleted rows, foreign files); subfolders stay. Logs the
  // count when above 0. Throws "gallery: cannot read sample storage" when
  // the folder cannot be listed.
  void Sweep(const std::vector<std::string>& referenced) const;

 private:
  std::filesystem::path dir_;
  LogFn log_;
};

}  // namespace tavrel::gallery

// A log file that rotates by size.
//
// Appends to one file; when a record would carry it past the size limit the
// file becomes "<path>.1", older files shift up to "<path>.<keep>" (the
// oldest is deleted) and a new file starts. A record larger than the limit
// is still written whole, alone in its file. Any thread may call Write and
// Close; each record lands whole in one file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>

namespace tavrel::logfile {

inline constexpr int64_t kDefaultMaxBytes = 10 * 1024 * 1024;
inline constexpr int kDefaultKeep = 4;

struct WriteResult {
  size_t written = 0;
  std::error_code error;
};

class Writer {
 public:
  // Creates the file's directory (0700) when missing and opens the file for
  // appending (0600 when created). A limit of 0 or below means 10 MiB; a
  // negative keep means 4 (0 keeps no old file). Throws tavrel::Error.
  static Writer Open(std::filesystem::path path, int64_t max_bytes, int keep);

  Writer(Writer&& other) noexcept;
  Writer& operator=(Writer&&) = delete;
  ~Writer();

  // Writes one record, rotating first when needed. After Close, or after a
  // failed rotation, the file is opened again. On a rotation or open error
  // nothing is written.
  WriteResult Write(std::string_view record);

  // Closes the file; a later Write opens it again and appends.
  std::error_code Close();

 private:
  Writer(std::filesystem::path path, int64_t max_bytes, int keep);
  std::error_code OpenFile();  // requires mu_
  std::error_code Rotate();    // requires mu_

  std::filesystem::path path_;
  int64_t max_bytes_;
  int keep_;
  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;
};

}  // namespace tavrel::logfile

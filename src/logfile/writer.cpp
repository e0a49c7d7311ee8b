#include "logfile/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/files.h"

namespace tavrel::logfile {
namespace {

std::error_code LastError() { return {errno, std::generic_category()}; }

std::filesystem::path Numbered(const std::filesystem::path& path, int n) {
  return path.string() + "." + std::to_string(n);
}

}  // namespace

Writer::Writer(std::filesystem::path path, int64_t max_bytes, int keep)
    : path_(std::move(path)),
      max_bytes_(max_bytes <= 0 ? kDefaultMaxBytes : max_bytes),
      keep_(keep < 0 ? kDefaultKeep : keep) {}

Writer Writer::Open(std::filesystem::path path, int64_t max_bytes, int keep) {
  Writer w(std::move(path), max_bytes, keep);
  base::MakeParentDir(w.path_);
  std::lock_guard lock(w.mu_);
  if (auto ec = w.OpenFile()) {
    throw Error("logfile: open " + w.path_.string() + ": " + ec.message());
  }
  return w;
}

Writer::Writer(Writer&& other) noexcept
    : path_(std::move(other.path_)),
      max_bytes_(other.max_bytes_),
      keep_(other.keep_),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_) {}

Writer::~Writer() {
  if (fd_ >= 0) ::close(fd_);
}

std::error_code Writer::OpenFile() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return LastError();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto ec = LastError();
    ::close(fd);
    return ec;
  }
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

std::error_code Writer::Rotate() {
  // The descriptor is gone even when close reports an error; the next
  // Write opens the file again.
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return LastError();
  if (keep_ == 0) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return LastError();
  } else {
    if (::unlink(Numbered(path_, keep_).c_str()) != 0 && errno != ENOENT) return LastError();
    for (int n = keep_ - 1; n >= 1; --n) {
      if (::rename(Numbered(path_, n).c_str(), Numbered(path_, n + 1).c_str()) != 0 && errno != ENOENT) {
        return LastError();
      }
    }
    if (::rename(path_.c_str(), Numbered(path_, 1).c_str()) != 0 && errno != ENOENT) return LastError();
  }
  return OpenFile();
}

WriteResult Writer::Write(std::string_view record) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    if (auto ec = OpenFile()) return {0, ec};
  }
  if (size_ > 0 && size_ + static_cast<int64_t>(record.size()) > max_bytes_) {
    if (auto ec = Rotate()) return {0, ec};
  }
  WriteResult result;
  while (result.written < record.size()) {
    ssize_t n = ::write(fd_, record.data() + result.written, record.size() - result.written);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = LastError();
      break;
    }
    result.written += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(result.written);
  return result;
}

std::error_code Writer::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? std::error_code() : LastError();
}

}  // namespace tavrel::logfile

#include "recording/fd_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"

namespace tavrel::recording {
namespace {

[[noreturn]] void Fail(const char* what) { throw Error(std::string("recording: ") + what + ": " + std::strerror(errno)); }

}  // namespace

FdFile::~FdFile() {
  if (fd_ >= 0) ::close(fd_);
}

void FdFile::Write(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("write");
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
}

void FdFile::WriteAt(uint64_t offset, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("write");
    bytes = bytes.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
}

size_t FdFile::ReadAt(uint64_t offset, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("read");
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

void FdFile::Sync() {
  if (::fdatasync(fd_) != 0) Fail("sync");
}

void FdFile::Close() {
  int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) Fail("close");
}

}  // namespace tavrel::recording

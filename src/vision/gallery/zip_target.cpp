#include "vision/gallery/zip_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/error.h"
#include "vision/gallery/export.h"

namespace tavrel::gallery {
namespace {

// The archive's bytes as libzip reads and writes them: one file, read and
// written at positions of their own.
struct Target {
  int fd;
  zip_uint64_t read_pos = 0, write_pos = 0;
  zip_error_t error{};

  zip_int64_t Fail(int ze) {
    zip_error_set(&error, ze, errno);
    return -1;
  }
  zip_uint64_t Size() const {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? zip_uint64_t(st.st_size) : 0;
  }
  zip_int64_t Write(const void* data, zip_uint64_t len) {
    const auto* p = static_cast<const char*>(data);
    for (zip_uint64_t done = 0; done < len;) {
      const ssize_t n = ::pwrite(fd, p + done, len - done, off_t(write_pos + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Fail(ZIP_ER_WRITE);
      done += zip_uint64_t(n);
    }
    write_pos += len;
    return zip_int64_t(len);
  }
  zip_int64_t Read(void* data, zip_uint64_t len) {
    for (;;) {
      const ssize_t n = ::pread(fd, data, len, off_t(read_pos));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(ZIP_ER_READ);
      read_pos += zip_uint64_t(n);
      return n;
    }
  }
  zip_int64_t Seek(zip_uint64_t& pos, void* data, zip_uint64_t len) {
    const zip_int64_t at = zip_source_seek_compute_offset(pos, Size(), data, len, &error);
    if (at < 0) return -1;
    pos = zip_uint64_t(at);
    return 0;
  }

  static zip_int64_t Call(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* t = static_cast<Target*>(state);
    switch (cmd) {
      case ZIP_SOURCE_OPEN: t->read_pos = 0; return 0;
      case ZIP_SOURCE_READ: return t->Read(data, len);
      case ZIP_SOURCE_CLOSE: return 0;
      case ZIP_SOURCE_SEEK: return t->Seek(t->read_pos, data, len);
      case ZIP_SOURCE_TELL: return zip_int64_t(t->read_pos);
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = t->Size();
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(*st);
      }
      case ZIP_SOURCE_BEGIN_WRITE:
      case ZIP_SOURCE_ROLLBACK_WRITE:
      case ZIP_SOURCE_REMOVE:
        // The file holds only what this archive writes.
        t->write_pos = 0;
        return ::ftruncate(t->fd, 0) == 0 ? 0 : t->Fail(ZIP_ER_WRITE);
      case ZIP_SOURCE_WRITE: return t->Write(data, len);
      case ZIP_SOURCE_SEEK_WRITE: return t->Seek(t->write_pos, data, len);
      case ZIP_SOURCE_TELL_WRITE: return zip_int64_t(t->write_pos);
      case ZIP_SOURCE_COMMIT_WRITE: return ::ftruncate(t->fd, off_t(t->write_pos)) == 0 ? 0 : t->Fail(ZIP_ER_WRITE);
      case ZIP_SOURCE_ERROR: return zip_error_to_data(&t->error, data, len);
      case ZIP_SOURCE_FREE:
        zip_error_fini(&t->error);
        delete t;
        return 0;
      case ZIP_SOURCE_SUPPORTS: return ZIP_SOURCE_SUPPORTS_WRITABLE;
      default: zip_error_set(&t->error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
  }
};

}  // namespace

int NamelessFile(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // No nameless files here: a name for as long as it takes to unlink it.
  std::string pattern = (dir / (std::string(kExportPrefix) + "XXXXXX")).string();
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) throw Error("gallery: export failed");
  ::unlink(pattern.c_str());
  return fd;
}

zip_source_t* FileTarget(int fd) {
  auto* t = new Target{fd};
  zip_source_t* src = zip_source_function_create(&Target::Call, t, nullptr);
  if (src == nullptr) delete t;
  return src;
}

}  // namespace tavrel::gallery

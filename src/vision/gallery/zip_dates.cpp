#include "vision/gallery/zip_dates.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace tavrel::gallery {
namespace {

// Record signatures and sizes (PKWARE APPNOTE 6.3.x, sections 4.3.7 to 4.3.16).
constexpr uint32_t kLocalSig = 0x04034b50, kCentralSig = 0x02014b50, kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50, kLocator64Sig = 0x07064b50;
constexpr size_t kEndSize = 22, kLocator64Size = 20, kCentralSize = 46, kLocalSize = 30;
constexpr uint16_t kZip64Extra = 0x0001;

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return uint32_t(Le16(p)) | uint32_t(Le16(p + 2)) << 16; }
uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }

bool ReadAt(int fd, uint64_t off, size_t n, std::vector<uint8_t>& out) {
  out.resize(n);
  return ::pread(fd, out.data(), n, off_t(off)) == ssize_t(n);
}

bool ZeroAt(int fd, uint64_t off) {
  static const uint8_t kZero[4] = {0, 0, 0, 0};
  return ::pwrite(fd, kZero, 4, off_t(off)) == 4;
}

// The local header offset of a central entry: the 32-bit field, or its
// ZIP64 extra value when the field is all ones.
std::optional<uint64_t> LocalOffset(const uint8_t* e, const uint8_t* end) {
  const uint32_t off32 = Le32(e + 42);
  if (off32 != 0xFFFFFFFF) return off32;
  const uint8_t* x = e + kCentralSize + Le16(e + 28);
  const uint8_t* x_end = x + Le16(e + 30);
  if (x_end > end) return std::nullopt;
  while (x_end - x >= 4) {
    const uint16_t id = Le16(x), len = Le16(x + 2);
    if (x + 4 + len > x_end) return std::nullopt;
    if (id == kZip64Extra) {
      // In order, each only when its 32-bit field is all ones: sizes, then the offset.
      size_t at = 4 + (Le32(e + 24) == 0xFFFFFFFF ? 8 : 0) + (Le32(e + 20) == 0xFFFFFFFF ? 8 : 0);
      if (at + 8 > size_t(4 + len)) return std::nullopt;
      return Le64(x + at);
    }
    x += 4 + len;
  }
  return std::nullopt;
}

}  // namespace

bool ZeroDosTimes(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < off_t(kEndSize)) return false;
  const uint64_t size = uint64_t(st.st_size);
  std::vector<uint8_t> buf;
  if (!ReadAt(fd, size - kEndSize, kEndSize, buf) || Le32(buf.data()) != kEndSig) return false;
  uint64_t count = Le16(buf.data() + 10), cd_size = Le32(buf.data() + 12), cd_off = Le32(buf.data() + 16);
  if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_off == 0xFFFFFFFF) {
    if (size < kEndSize + kLocator64Size) return false;
    if (!ReadAt(fd, size - kEndSize - kLocator64Size, kLocator64Size, buf) || Le32(buf.data()) != kLocator64Sig)
      return false;
    if (!ReadAt(fd, Le64(buf.data() + 8), 56, buf) || Le32(buf.data()) != kEnd64Sig) return false;
    count = Le64(buf.data() + 32);
    cd_size = Le64(buf.data() + 40);
    cd_off = Le64(buf.data() + 48);
  }
  if (cd_off > size || cd_size > size - cd_off) return false;
  std::vector<uint8_t> cd;
  if (!ReadAt(fd, cd_off, size_t(cd_size), cd)) return false;
  const uint8_t* p = cd.data();
  const uint8_t* end = cd.data() + cd.size();
  std::vector<uint8_t> local;
  for (uint64_t i = 0; i < count; ++i) {
    if (end - p < ptrdiff_t(kCentralSize) || Le32(p) != kCentralSig) return false;
    const size_t len = kCentralSize + Le16(p + 28) + Le16(p + 30) + Le16(p + 32);
    if (size_t(end - p) < len) return false;
    const std::optional<uint64_t> lo = LocalOffset(p, end);
    if (!lo || !ReadAt(fd, *lo, kLocalSize, local) || Le32(local.data()) != kLocalSig) return false;
    // Time and date: central bytes 12..15, local bytes 10..13.
    if (!ZeroAt(fd, cd_off + uint64_t(p - cd.data()) + 12) || !ZeroAt(fd, *lo + 10)) return false;
    p += len;
  }
  return true;
}

}  // namespace tavrel::gallery

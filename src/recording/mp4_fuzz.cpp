// Fuzz entry point: indexing a recording file from untrusted bytes (files
// found on disk are indexed too).
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "recording/mp4_reader.h"

using namespace tavrel;

namespace {

class Memory : public recording::ByteSource {
 public:
  Memory(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t ReadAt(uint64_t offset, std::span<uint8_t> out) override {
    if (offset >= size_) return 0;
    size_t n = std::min<size_t>(out.size(), size_ - offset);
    std::copy_n(data_ + offset, n, out.begin());
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Memory source(data, size);
  try {
    recording::FileInfo info = recording::ReadMP4(source, size);
    for (const auto& s : info.samples) {
      if (s.off < 0 || static_cast<uint64_t>(s.off) + s.size > size) __builtin_trap();
    }
  } catch (const Error&) {
  }
  return 0;
}

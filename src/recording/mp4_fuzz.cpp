// Fuzz entry point: indexing a recording file from untrusted bytes (files
// found on disk are indexed too), then salvaging it as a crash-left part
// file is: cut to its valid size and its durations patched in memory.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "recording/mp4_reader.h"
#include "recording/recovery.h"

using namespace tavrel;

namespace {

class Memory : public recording::ByteSource, public recording::PatchTarget {
 public:
  explicit Memory(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  size_t ReadAt(uint64_t offset, std::span<uint8_t> out) override {
    if (offset >= bytes_.size()) return 0;
    size_t n = std::min<size_t>(out.size(), bytes_.size() - offset);
    std::copy_n(bytes_.begin() + static_cast<long>(offset), n, out.begin());
    return n;
  }
  // A patch must stay inside the part that was kept.
  void WriteAt(uint64_t offset, std::span<const uint8_t> b) override {
    if (offset > bytes_.size() || b.size() > bytes_.size() - offset) __builtin_trap();
    std::copy(b.begin(), b.end(), bytes_.begin() + static_cast<long>(offset));
  }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Memory source(std::vector<uint8_t>(data, data + size));
  try {
    recording::FileInfo info = recording::ReadMP4(source, size);
    for (const auto& s : info.samples) {
      if (s.off < 0 || static_cast<uint64_t>(s.off) + s.size > size) __builtin_trap();
    }
    if (info.valid_size < 0 || static_cast<uint64_t>(info.valid_size) > size) __builtin_trap();
    Memory kept(std::vector<uint8_t>(data, data + info.valid_size));
    recording::PatchRecovered(kept, kept, info);
  } catch (const Error&) {
  }
  return 0;
}

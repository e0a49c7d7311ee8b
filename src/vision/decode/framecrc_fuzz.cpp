// Fuzz entry point: ffmpeg's standard error through the line reader and the
// framecrc parser, fed in pieces as a pipe delivers it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vision/decode/line_reader.h"

using namespace tavrel::decode;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LineReader reader;
  // The first byte picks the piece size, so lines split across reads too.
  const size_t piece = size > 0 ? size_t(data[0] % 64) + 1 : 1;
  for (size_t at = 0; at < size; at += piece) {
    const size_t n = size - at < piece ? size - at : piece;
    reader.Feed(std::span<const uint8_t>(data + at, n), [](std::string_view line) {
      if (line.size() > LineReader::kMaxLine) std::abort();
      (void)FramecrcIndex(line);
    });
  }
  if (auto rest = reader.Rest()) (void)FramecrcIndex(*rest);
  return 0;
}

// ReadWAV over arbitrary bytes: never crashes, and what it accepts writes
// back as a file it accepts again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "audio/wav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto pcm = tavrel::audio::ParseWAV(std::span(data, size));
  if (pcm && !tavrel::audio::ParseWAV(tavrel::audio::WAV(*pcm))) std::abort();
  return 0;
}

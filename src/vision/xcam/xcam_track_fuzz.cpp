// Fuzz entry point: the Track and Sample reader over untrusted bytes, and the
// writer's round trip of whatever it accepts (the writer refuses nothing the
// reader takes).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "vision/xcam/track_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrel::xcam::Track t;
  try {
    t = tavrel::xcam::ReadTrack(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const tavrel::Error&) {
    return 0;
  }
  // What the reader takes the writer writes: an escaping error stops the run.
  std::string once = tavrel::xcam::WriteTrack(t);
  if (tavrel::xcam::WriteTrack(tavrel::xcam::ReadTrack(once)) != once) __builtin_trap();
  return 0;
}

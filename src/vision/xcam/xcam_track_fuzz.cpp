// Fuzz entry point: the Track and Sample reader over untrusted bytes, and the
// writer's round trip of whatever it accepts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "vision/xcam/track_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    tavrel::xcam::Track t = tavrel::xcam::ReadTrack(std::string_view(reinterpret_cast<const char*>(data), size));
    std::string once = tavrel::xcam::WriteTrack(t);
    if (tavrel::xcam::WriteTrack(tavrel::xcam::ReadTrack(once)) != once) __builtin_trap();
  } catch (const tavrel::Error&) {
  }
  return 0;
}

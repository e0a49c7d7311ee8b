// Fuzz entry point: binary frames of the "api" data channel.
#include <cstddef>
#include <cstdint>
#include <span>

#include "worker/remote/api_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = tavrel::worker::ParseAPIBinary(std::span(data, size));
  if (f) {
    std::vector<uint8_t> out;
    tavrel::worker::AppendAPIBinary(out, f->id, f->seq, f->last, f->body);
    if (out.size() != size) __builtin_trap();
  }
  return 0;
}

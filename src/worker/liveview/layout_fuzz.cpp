// Fuzz entry: any text as a layout body, read and checked.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "worker/liveview/layouts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    auto layout = tavrel::worker::DecodeLayout(
        tavrel::json::Parse(std::string_view(reinterpret_cast<const char*>(data), size)));
    (void)tavrel::worker::CheckLayout(layout);
    (void)tavrel::worker::EncodeLayout(layout);
  } catch (const tavrel::Error&) {
  }
  return 0;
}

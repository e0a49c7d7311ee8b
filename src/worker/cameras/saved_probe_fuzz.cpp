// Fuzz entry: any text as a saved capability probe read from the store.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "worker/cameras/saved_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)tavrel::worker::ParseSavedProbe(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

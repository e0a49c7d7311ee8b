// Fuzz entry point: request messages of the "api" data channel and their
// bodies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "worker/remote/api_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = tavrel::worker::ReadApiRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r) tavrel::worker::ApiRequestBody(*r);
  return 0;
}

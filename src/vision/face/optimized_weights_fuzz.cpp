// The optimised model is the library's rewrite of a model file from
// outside: reading its weights must refuse any bytes with an error, never
// crash, hang or read outside the weights.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vision/face/optimized_weights.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string weights(4096, '\0');
  try {
    tavrel::vision::face::WeightsOf(std::string_view(reinterpret_cast<const char*>(data), size), weights);
  } catch (const tavrel::Error&) {
  }
  return 0;
}

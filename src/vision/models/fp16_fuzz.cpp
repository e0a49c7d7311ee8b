// Model files are outside input: the converter must refuse any bytes with
// an error, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "vision/models/fp16.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    tavrel::vision::models::ConvertFP16(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const tavrel::Error&) {
  }
  return 0;
}

// The encoder's output is read as it comes: any bytes give units or a clear
// error, never a fault, and indices only grow.
#include <cstdint>
#include <cstdlib>

#include "live/mosaic_flv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t last = -1;
  tavrel::live::FlvUnitReader reader(15, [&](int64_t index, bool, std::vector<uint8_t> unit) {
    if (index <= last || unit.empty()) std::abort();
    last = index;
  });
  try {
    // In two pieces, as pipe reads split it.
    reader.Feed({data, size / 2});
    reader.Feed({data + size / 2, size - size / 2});
    reader.Finish();
  } catch (const tavrel::Error&) {
  }
  return 0;
}

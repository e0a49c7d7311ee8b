// Fuzz entry point: face crop files of any content (a damaged or foreign
// data directory) graded, which must give a known reason and a quality
// from 0 to 1, never a crash or an allocation from an announced size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "worker/events/crop_quality.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::set<std::string> kReasons = {"",         "unreadable",  "too_small",
                                                 "too_dark", "overexposed", "too_blurry"};
  const tavrel::worker::CropGrade g = tavrel::worker::CropQuality({data, size});
  if (kReasons.count(g.reason) == 0 || !(g.quality >= 0 && g.quality <= 1)) std::abort();
  return 0;
}

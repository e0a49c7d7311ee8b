// Fuzz entry point: a stored harvest meta of any content (a damaged or
// edited database) read back as loadHarvest reads it, walks included; what
// reads must write the same text again after a second round trip, never
// crash or allocate from a count it announces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "worker/harvest/harvest_view.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto m = tavrel::worker::ParseHarvestMeta({reinterpret_cast<const char*>(data), size});
  if (!m) return 0;
  const std::string text = tavrel::worker::HarvestMetaText(m->walks, m->stats);
  const auto again = tavrel::worker::ParseHarvestMeta(text);
  if (!again || tavrel::worker::HarvestMetaText(again->walks, again->stats) != text) std::abort();
  return 0;
}

// Fuzz entry: any text as a stored track path. What decodes must encode
// and decode again to as many points, unless its offsets from the first
// point run past what a path may hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "worker/cameras/track_paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tavrel::worker::DecodePath;
  const auto points = DecodePath(std::string_view(reinterpret_cast<const char*>(data), size), 1'000);
  std::vector<tavrel::vision::pipeline::PathPoint> again;
  again.reserve(points.size());
  bool readable = true;
  for (const auto& p : points) {
    readable = readable && std::llabs(p.t_ms - points.front().t_ms) <= 1'000'000'000'000'000;
    again.push_back({p.t_ms, float(p.x), float(p.y), {float(p.x0), float(p.y0), float(p.x1), float(p.y1)}});
  }
  const auto encoded = tavrel::worker::EncodePath(again);
  if (readable && DecodePath(encoded.text, encoded.start_ms).size() != points.size()) std::abort();
  return 0;
}

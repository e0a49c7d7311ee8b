// Fuzz entry point: untrusted bytes read as a camera's tracking settings.
// Every zone read must give the map one entry of its id, a region only when
// it has an include shape, and a region that holds no point outside its
// bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zones/track_zones.h"

using namespace tavrel;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto zones = zones::StoredTrackZones(text);
  const zones::Regions regions = zones::ZoneRegions(text);
  Check(regions.size() <= zones.size());
  for (const auto& z : zones) {
    auto it = regions.find(z.id);
    Check(it != regions.end());
    const vision::geom::RegionPtr own = zones::Region(z);
    Check((own != nullptr) == !zones::ShapesOf(z).include.empty());
    if (own == nullptr) continue;
    const vision::geom::Box b = own->bounds();
    for (int i = -1; i <= 11; ++i) {
      for (int j = -1; j <= 11; ++j) {
        double x = i / 10.0, y = j / 10.0;
        if (own->Contains(x, y))
          Check(x >= b.x0 - 1e-12 && x <= b.x1 + 1e-12 && y >= b.y0 - 1e-12 && y <= b.y1 + 1e-12);
      }
    }
  }
  return 0;
}

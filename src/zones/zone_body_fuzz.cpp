// Fuzz entry point: untrusted bytes read as one tracking zone body, resolved
// and kept as a tracking settings update keeps it, then shown as the reply
// shows it. Reading fails only with a shape error or a decoding error; a
// kept zone sent again as a body is kept byte for byte the same, and shows
// the same view.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "zones/track_zones.h"
#include "zones/zone_shapes.h"

using namespace tavrel;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The zone kept from a body, as its stored text; none when refused.
std::optional<std::string> Kept(std::string_view body, const std::optional<vision::geom::Zone>& previous,
                                zones::TrackZone* out) {
  zones::TrackZoneIn in;
  zones::ResolvedZone resolved;
  try {
    zones::DecodeZoneIn(body, in);
    resolved = in.zone.Resolve(previous);
  } catch (const zones::ShapeError& e) {
    Check(!e.Msg().empty());
    return std::nullopt;
  } catch (const json::DecodeError&) {
    return std::nullopt;
  }
  std::optional<std::string> color = zones::ZoneColor(in.color);
  if (!color) return std::nullopt;
  *out = zones::TrackZone{in.id, in.name, *color, resolved.polygon, resolved.shapes};
  return zones::TrackZoneJson(*out);  // a resolved zone has finite numbers only: never throws
}

std::string ViewOf(const std::string& stored) {
  json::Json view = json::Parse(stored);
  zones::WithOutline(view);
  Check(view.contains("polygon") && view.contains("shapes"));
  return json::Dump(view);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  zones::TrackZone first;
  const std::optional<std::string> stored = Kept(body, std::nullopt, &first);
  if (!stored) return 0;
  const std::string view = ViewOf(*stored);

  // The second pass: the stored form is a body of its own, against itself
  // as the previous zone.
  zones::TrackZone second;
  const std::optional<std::string> again = Kept(*stored, zones::ShapesOf(first), &second);
  Check(again.has_value() && *again == *stored);
  Check(ViewOf(*again) == view);
  Check(zones::StoredTrackZones(R"({"zones":[)" + *stored + "]}").size() == 1);
  return 0;
}

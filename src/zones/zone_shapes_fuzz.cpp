// Fuzz entry point: untrusted bytes read as one tracking zone body. Reading
// fails only with a shape error or a decoding error; a body that resolves
// gives a zone that validates, whose view (outline and shapes added) sent
// back as a polygon against the stored zone keeps that zone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "zones/zone_shapes.h"

using namespace tavrel;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  zones::TrackZoneIn in;
  zones::ResolvedZone zone;
  try {
    zones::DecodeZoneIn(text, in);
    zone = in.zone.Resolve();
  } catch (const zones::ShapeError& e) {
    Check(!e.Msg().empty());
    return 0;
  } catch (const json::DecodeError&) {
    return 0;
  }
  const vision::geom::Zone shapes = zone.AsZone();
  shapes.Validate();  // aborts the run by throwing when it does not hold

  json::Json view = json::Parse(zone.IsPolygon() ? "{}" : shapes.ToJson());
  if (zone.IsPolygon()) {
    json::Json pts = json::Json::array();
    for (const auto& p : zone.polygon) pts.push_back(json::Json::array({p.x, p.y}));
    view["polygon"] = pts;
  }
  zones::WithOutline(view);
  Check(view.contains("polygon") && view.contains("shapes"));

  // A client that knows only polygons sends the outline back.
  zones::TrackZoneIn back;
  zones::DecodeZoneIn(json::Json{{"polygon", view["polygon"]}}, back);
  try {
    zones::ResolvedZone again = back.zone.Resolve(shapes);
    // A lone include polygon is taken as a plain polygon again.
    if (shapes.IsPolygon()) Check(again.IsPolygon() && again.polygon.size() == shapes.include[0].points.size());
    if (!shapes.IsPolygon()) Check(again.shapes == shapes);
  } catch (const zones::ShapeError&) {
    // An outline of shapes need not be a valid polygon of its own; the
    // stored shapes are kept only when it matches.
    Check(!shapes.IsPolygon());
  }
  return 0;
}

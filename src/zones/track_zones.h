// A camera's tracking zones: the named areas of its picture kept in its
// tracking settings document, and the regions they compile to for point
// tests by the pipeline and the rules.
//
// A stored zone has one of two forms: a polygon zone (points, no include
// shapes) or a shape zone (include shapes, optional exclude shapes and
// aspect, no polygon). Stored data is read leniently: keys this code does
// not know are ignored, while a known key of the wrong type makes its zone
// unreadable, and an unreadable zone is skipped.
//
// Every function here is pure and may be called from any thread; none
// throws.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vision/geom/region.h"
#include "vision/geom/zone.h"

namespace tavrel::zones {

// The tracking settings of a camera that has never stored its own: the
// text that stands in for an empty stored value.
inline constexpr std::string_view kDefaultTracking =
    R"({"enabled":true,"detect":{"person":true,"vehicle":true,"motion":false,"animals":[]},)"
    R"("sensitivity":0.5,"night":null,"zones":[]})";

// The six zone colours, in the order the app offers them.
inline constexpr std::array<std::string_view, 6> kZoneColors = {"#0A84FF", "#30D158", "#FF9F0A",
                                                                "#BF5AF2", "#FF375F", "#FFD60A"};

// The canonical form of a zone colour: the listed colour for one of the six
// in any letter case, the empty text for the empty text (no colour), none
// for anything else.
std::optional<std::string> ZoneColor(std::string_view color);

// A tracking zone's id: 1 to 32 ASCII letters, digits, "_" or "-".
bool ValidTrackZoneID(std::string_view id);

struct TrackZone {
  std::string id{};
  std::string name{};
  std::string color{};                         // empty when none
  std::vector<vision::geom::Point> polygon{};  // a polygon zone's points
  vision::geom::Zone shapes{};                 // a shape zone's include, exclude and aspect
};

// The zone as stored: {"id", "name", "color", "polygon", "include",
// "exclude", "aspect"} in that order, with color, polygon, include and
// exclude left out when empty and aspect when 0; numbers in their shortest
// exact form. Throws vision::geom::Error for a number that is not finite
// (a zone that passed validation has none).
std::string TrackZoneJson(const TrackZone& zone);

// The zones of a tracking settings document, in its order; empty for an
// empty text, text that is not a JSON object, or "zones" that is not a
// list. A zone without a text "id" counts as unreadable.
std::vector<TrackZone> StoredTrackZones(std::string_view tracking);

// The zone as include and exclude shapes: a polygon zone (points and no
// include shape) as one polygon include shape, a shape zone as stored.
vision::geom::Zone ShapesOf(const TrackZone& zone);

// The compiled region of the zone; null (nothing lies in it) when the zone
// has no include shape.
vision::geom::RegionPtr Region(const TrackZone& zone);

// Zone id -> region, for every readable zone of the document (regions may
// be null); a later zone of a repeated id wins. The same type as the event
// engine's camera zones, so the map is handed over as it is.
using Regions = std::map<std::string, vision::geom::RegionPtr>;
Regions ZoneRegions(std::string_view tracking);

}  // namespace tavrel::zones

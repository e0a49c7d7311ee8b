// The checks that turn a restricted-zone request body into a definition:
// every limit of the definition, the two forms of a binding's line, the
// watch rules, and any action list of a zone. The first failing check ends
// it with a ZoneDefError carrying its message; nothing is stored then.
//
// What the checks must ask of the hub (cameras, tracking zones, groups,
// check-in points) comes in through ZoneLookups, called from the request's
// task; the functions here hold no lock and keep no state.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rules/rule.h"
#include "vision/geom/line.h"
#include "zones/restricted_zone.h"
#include "zones/track_zones.h"
#include "zones/watch_rules.h"
#include "zones/zone_def_error.h"

namespace tavrel::zones {

// The hub's side of the checks. A failure of the store or the gallery
// answers as "not there" (false, or no zones); none of these throws.
class ZoneLookups {
 public:
  virtual ~ZoneLookups() = default;
  // The store has the camera (did in normal form).
  virtual bool HasCamera(std::string_view did) = 0;
  // The zones of the camera's stored tracking settings.
  virtual Regions TrackingZones(std::string_view did) = 0;
  // The people gallery has the group and it has a name.
  virtual bool HasGroup(std::string_view group_id) = 0;
  // A check-in point of that id exists.
  virtual bool HasPoint(std::string_view point_id) = 0;
};

// The definition of a body. prior is the zone's current definition on a
// replace (only its watch rules count: ids and an absent rules), none on a
// create. Throws ZoneDefError.
ZoneDef ZoneDefFrom(const ZoneDef* prior, const ZoneInput& in, ZoneLookups& lookups);

// The watch rules of a sent rules value (neither absent nor null), for def
// as built so far (its bindings, exempt groups and repeat_seconds); current
// are the zone's rules before, whose ids a rule may keep. Throws
// ZoneDefError with messages prefixed "rules[i]".
std::vector<WatchRule> WatchRulesFrom(const json::Json& raw, const std::vector<WatchRule>* current, const ZoneDef& def,
                                      ZoneLookups& lookups);

// An action list of a zone under the name (the zone's own: "actions").
// Sets minutes of a zone_state action left at 0 to 60. Throws ZoneDefError
// "<name>: <text>".
void CheckActions(std::string_view name, std::vector<rules::Action>& actions);

// Labels of the allowed list, each once; none passes. Throws ZoneDefError.
void CheckLabels(std::string_view name, const std::optional<std::vector<std::string>>& labels,
                 std::span<const std::string_view> allowed);

// Every id an account id ("acc_" + 1..64 letters or digits), none twice.
bool UniqueAccounts(const std::vector<std::string>& ids);

// The text of an error without the rule model's "rules: invalid: ".
std::string TrimInvalid(const std::exception& e);

// A binding's line, trimmed text of its raw JSON, with the binding's own
// direction: the two points, the inside side and, for the object form, the
// line. Throws ZoneDefError with the binding-line messages.
struct BindingLine {
  std::vector<vision::geom::Point> pts{};
  std::string side{};
  std::optional<vision::geom::Line> line{};
};
BindingLine ParseBindingLine(std::string_view raw, std::string_view direction);

}  // namespace tavrel::zones

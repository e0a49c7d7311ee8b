// Who may see and change a restricted zone, and who made a request: the
// actor object stored with manual switches and acknowledgements, the
// visibility of a zone to a shared viewer, and the limits on a shared
// viewer's zone changes.
//
// Threads: any; each call reads the store at most once per check.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "store/store.h"
#include "zones/restricted_zone.h"
#include "zones/zone_state.h"

namespace tavrel::worker {

class GrantView;
struct Caller;

// The owner's name from the pairing, or "owner" when none is stored or the
// pairing cannot be read.
std::string OwnerName(store::Store& store);

// {"role":"owner","name":…} (with "via":"account_key" only for the owner's
// account key) or {"role":"shared","account_id":…}.
zones::Actor ActorOf(store::Store& store, const Caller& caller);

// The message of a refused shared-viewer zone change.
inline constexpr char kSharedZoneRefusal[] =
    "a shared viewer's zone names cameras of the share only, keeps its duty points and has no http_post action";

// Whether a shared viewer (none: the owner) sees the zone: with "alerts"
// and one (any_camera) or every binding's camera in its grant.
bool ZoneVisible(const GrantView* view, bool all_cameras, const zones::ZoneDef& def);

// Whether a shared viewer's change (a new definition, an old one, or both)
// must be refused; never for the owner (view null).
bool ZoneChangeRefused(const GrantView* view, const zones::ZoneDef* next, const zones::ZoneDef* old);
// The same, answering 403 "forbidden" when it refuses.
bool SharedZoneRefused(httpserver::ResponseWriter& w, const GrantView* view, const zones::ZoneDef* next,
                       const zones::ZoneDef* old);

}  // namespace tavrel::worker

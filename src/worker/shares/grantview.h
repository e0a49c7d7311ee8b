// Grant views: a shared viewer bound to one verified share grant, and every
// check made against it. Nothing is cached: each check reads the store
// again, so a revoked, replaced or blocked grant, a changed camera group or
// a disabled camera counts at the very next check. A store that cannot
// answer never opens anything. A view is also the view filter of its
// shared viewer's live sessions: the state hub asks it, under the hub's
// lock, which cameras and events the viewer's "state" channels may see.
//
// Threads: a view is immutable once built and shared by reference; any
// thread may call it (the store serialises itself; nothing here takes
// another lock or calls back into the state hub).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json_fwd.h"
#include "base/zone.h"
#include "live/view_filter.h"
#include "sharing/grant.h"
#include "store/store.h"

namespace tavrel::worker {

// What views read: the store, the zone schedules are read in, the clock.
struct ViewerContext {
  store::Store* store = nullptr;
  base::Zone zone;
  base::Clock* clock = nullptr;
};

// Whether the grant may be used at now_ms: before NotAfter, inside its
// weekly window (in the zone), its stored row active at the same version,
// and not on the deny-list. Any store failure answers false.
bool GrantUsable(const ViewerContext& ctx, const sharing::Grant& grant, int64_t now_ms);

class GrantView final : public live::ViewFilter {
 public:
  // session: "local", "relay", an offer's or a live session's id.
  GrantView(const ViewerContext& ctx, sharing::Grant grant, std::string session, int64_t since_ms);

  const sharing::Grant& Current() const { return grant_; }
  const std::string& Session() const { return session_; }
  int64_t Since() const { return since_ms_; }

  bool Has(std::string_view perm) const;
  // The grant's cameras and its groups' members that exist and are
  // enabled, sorted; none when the camera rows cannot be read.
  std::vector<std::string> Cameras() const;
  bool Allows(std::string_view did) const;
  // The view filter: a camera is seen when Allows it. An event item is
  // seen as follows: never a "checkin"; an "incident" or "restricted_zone"
  // with "alerts" and a shared camera in its "cameras", without the
  // alerts' "accounts", an owner's "ack" reduced to its role and, without
  // "names", no tracks' person ids; any other item with "playback" and a
  // shared "did", without "alert" and redacted. An item that does not
  // decode is not seen.
  bool Camera(std::string_view did) const override { return Allows(did); }
  std::optional<std::string> Event(std::string_view event) const override;
  // Edits an event object for this viewer: no "actions", a "feedback"
  // null; without "names", a known "person" and each of "people" become
  // {"known":true}, "groups" is empty and "identity" null.
  void Redact(json::Json& event) const;
  bool Valid(int64_t now_ms) const { return GrantUsable(ctx_, grant_, now_ms); }
  // Whether the grant's words open a route beyond the common viewer routes.
  bool GrantedRoute(const std::string& route_key) const;

 private:
  ViewerContext ctx_;
  const sharing::Grant grant_;  // never replaced, so read without a lock
  const std::string session_;
  const int64_t since_ms_;
};

// The route sets words open, each a set of route keys ("GET /v1/rules").
const std::vector<std::string_view>& RulesRouteKeys();
const std::vector<std::string_view>& PeopleRouteKeys();
const std::vector<std::string_view>& ZoneAlertRouteKeys();
const std::vector<std::string_view>& SettingsRouteKeys();
const std::vector<std::string_view>& NotifyRouteKeys();

}  // namespace tavrel::worker

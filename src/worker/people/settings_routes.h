// The people settings API: reading them, and changing some of them, which
// stores the merged settings, prunes the unknown faces by the new
// retention (all of them when clustering is off), has the clustering drop
// its state and, when asked, switches the look learning. The routes are
// the owner's.
//
// Threads: handlers run on the server's request tasks and hold no lock; two
// changes at once are not ordered (the last write wins).
#pragma once

#include <functional>

#include "base/clock.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "store/store.h"

namespace tavrel::worker {

class RouteBindings;

struct SettingsRoutesOptions {
  store::Store* store = nullptr;
  base::Clock* clock = nullptr;
  // The unknown-face clustering forgets what it holds after a change.
  std::function<void()> drop_unknown = [] {};
  // Switches the look learning on or off (nothing while it is not open);
  // throws its failure.
  std::function<void(bool)> set_learn_look = [](bool) {};
};

class SettingsRoutes {
 public:
  explicit SettingsRoutes(SettingsRoutesOptions options) : o_(std::move(options)) {}

  void BindRoutes(RouteBindings& b);

  void HandlePeopleSettings(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandlePeopleSettingsPut(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  SettingsRoutesOptions o_;
};

}  // namespace tavrel::worker

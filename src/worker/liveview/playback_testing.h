// Test helper: the playback routes of a Playbacks behind a mux whose gate
// makes each request the owner's (who "") or a share viewer's of the
// account `who` ("noplay" has a share without playback; every share holds
// cam1 alone).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "sharing/grant.h"
#include "worker/hub/service_testing.h"
#include "worker/liveview/playback_sessions.h"

namespace tavrel::worker::testing {

class PlaybackRoutes {
 public:
  PlaybackRoutes(Playbacks& pb, store::Store& s, base::Clock& clock) : store_(s), clock_(clock) {
    RouteBindings b;
    pb.BindRoutes(b);
    mux_ = std::make_unique<httpserver::Mux>(
        httpserver::MuxOptions{.listener = "api",
                               .viewer_check =
                                   [this](httpserver::ResponseWriter&, httpserver::Request& r) {
                                     std::lock_guard lock(who_mu_);
                                     r.SetValue(CallerOf(who_));
                                     return true;
                                   }},
        ApiRoutes(b));
  }

  Caller CallerOf(const std::string& who) {
    if (who.empty()) return Caller{Role::kOwner};
    sharing::Grant g;
    g.account_id = who;
    g.perms = {"live"};
    if (who != "noplay") g.perms.push_back("playback");
    auto view = std::make_shared<const GrantView>(ViewerContext{&store_, {}, &clock_}, g, "local", 0);
    return Caller{Role::kViewer, {"cam1"}, Credential::kNone, view};
  }

  ApiReply Call(const std::string& who, const std::string& method, const std::string& target,
                const std::string& body = "") {
    std::lock_guard serve(serve_mu_);  // one caller at a time picks who
    {
      std::lock_guard lock(who_mu_);
      who_ = who;
    }
    return ServiceKit::ServeOn(*mux_, method, target, body);
  }
  // As the owner, with no other caller in between.
  ApiReply Concurrent(const std::string& method, const std::string& target, const std::string& body) {
    return ServiceKit::ServeOn(*mux_, method, target, body);
  }

 private:
  store::Store& store_;
  base::Clock& clock_;
  std::unique_ptr<httpserver::Mux> mux_;
  std::mutex serve_mu_;
  std::mutex who_mu_;
  std::string who_;  // guarded by who_mu_
};

}  // namespace tavrel::worker::testing

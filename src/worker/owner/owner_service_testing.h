// Test helper: the owner service on its own over the service kit, with
// recorders for what it asks of the rest of the hub (journal, connections
// closed, the cloud link) and a mux over its own routes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "httpserver/server.h"
#include "worker/hub/config.h"
#include "worker/hub/service_testing.h"
#include "worker/owner/owner.h"

namespace tavrel::worker {

class OwnerServiceTest : public ServiceKit {
 public:
  OwnerServiceTest() {
    Config defaults;
    defaults.data_dir = dir_ / "data";
    OwnerOptions o;
    o.store = &Store();
    o.clock = &clock_;
    o.keys = &keys_;
    o.pair_limits = ApplyDefaults(defaults).pair_limits;
    o.name = [] { return std::string("Mini PC"); };
    o.journal = [this](std::string_view action, std::string_view via, std::vector<std::string> detail) {
      std::string line = std::string(action) + " " + std::string(via);
      for (const auto& d : detail) line += " " + d;
      journal_.push_back(line);
    };
    o.system_event = [](std::string_view, std::string_view) {};
    o.close_connections = [this](const std::function<bool(const httpserver::ConnectionInfo&)>& pick) {
      for (const auto& key : connected_) {
        if (pick(httpserver::ConnectionInfo{"", key})) closed_.push_back(key);
      }
    };
    o.close_live = [](const std::string&) {};
    o.close_shared = [](std::string_view) {};
    o.close_viewers = [](const std::function<bool(const ViewerEntry&)>&) { return size_t{0}; };
    o.linked_account = [] { return std::string(); };
    o.unlink_cloud = [] {};
    o.restart_host = [] {};
    o.owner_changed = [] {};
    owner_ = std::make_unique<Owner>(std::move(o));
    RouteBindings b;
    owner_->BindRoutes(b);
    mux_ = GatedMux(b);
  }

  OwnerKeys keys_;
  std::vector<std::string> journal_;    // "action via detail..."
  std::vector<base::Bytes> connected_;  // the client keys of the API listener's connections
  std::vector<base::Bytes> closed_;     // those closed
  std::unique_ptr<Owner> owner_;
};

}  // namespace tavrel::worker

// The port mapping of the media port and the status reply's connectivity.
#include "base/log.h"
#include "portmap/addr.h"
#include "worker/hub/config.h"
#include "worker/upkeep/portmap_start.h"
#include "worker/upkeep/upkeep.h"

namespace tavrel::worker {

void Upkeep::StartPortMapping() {
  if (!cfg_.port_mapping) return;
  const uint16_t port = MediaPortOf(cfg_.rtc.listen);
  if (port == 0) {
    log::Info("port mapping off: no fixed WebRTC port (-rtc)");
    return;
  }
  portmap::Config c;
  c.port = port;
  c.description = "Tavrelon";
  if (cfg_.portmap_test) cfg_.portmap_test(c);
  portmap_ = std::make_unique<PortmapRunner>(std::move(c));
}

std::vector<webrtc::PublicCandidate> Upkeep::PublicCandidates() {
  return portmap_ ? portmap_->PublicCandidates() : std::vector<webrtc::PublicCandidate>{};
}

json::OrderedJson Upkeep::ConnectivityStatus() {
  portmap::Report report;
  if (portmap_) {
    report = portmap_->mapper().GetReport();
  } else {
    report.ipv6 = portmap::HasGlobalIPv6();
  }
  return ConnectivityJson(report, opts_.media_addrs());
}

}  // namespace tavrel::worker

// The port mapping of the media port and the status reply's connectivity.
#include "base/log.h"
#include "live/rtc_engine.h"
#include "portmap/addr.h"
#include "worker/worker.h"

namespace tavrel::worker {

void Worker::StartPortMapping() {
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

json::OrderedJson Worker::ConnectivityStatus() {
  portmap::Report report;
  if (portmap_) {
    report = portmap_->mapper().GetReport();
  } else {
    report.ipv6 = portmap::HasGlobalIPv6();
  }
  std::vector<webrtc::TransportAddress> media;
  if (rtc_) media = rtc_->MediaAddrs();
  return ConnectivityJson(report, media);
}

}  // namespace tavrel::worker

// The router port mapping of the media port while the worker runs, and the
// connectivity object of the status reply.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "portmap/mapper.h"
#include "webrtc/public_candidate.h"
#include "webrtc/transport_address.h"

namespace tavrel::worker {

// The port of the media listen address (":8555", "[::1]:8555"), or 0 when
// it has none, or one that is not a 16-bit decimal number: no fixed port.
uint16_t MediaPortOf(std::string_view listen);

// One mapper running on its own thread until Stop.
class PortmapRunner {
 public:
  explicit PortmapRunner(portmap::Config cfg);
  ~PortmapRunner();  // Stop
  PortmapRunner(const PortmapRunner&) = delete;
  PortmapRunner& operator=(const PortmapRunner&) = delete;

  // Asks the mapper to end and waits for it at most `wait` (3 s); the
  // mapper removes its mapping as it ends. A mapper still busy with a
  // silent router is left to finish on its own thread, joined at
  // destruction.
  void Stop(std::chrono::milliseconds wait = std::chrono::seconds(3));

  portmap::Mapper& mapper() { return *mapper_; }
  // The mapper's candidates as the WebRTC engine offers them.
  std::vector<webrtc::PublicCandidate> PublicCandidates() const;

 private:
  std::unique_ptr<portmap::Mapper> mapper_;
  std::future<void> done_;
  std::jthread thread_;
};

// The connectivity object: the mapper's report (or, without a mapper, the
// IPv6 flag and "upnp" {"state":"off"}) with "media_ipv6" after "ipv6".
json::OrderedJson ConnectivityJson(const portmap::Report& report, const std::vector<webrtc::TransportAddress>& media);

}  // namespace tavrel::worker

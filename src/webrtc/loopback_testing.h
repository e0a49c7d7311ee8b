// A media port on 127.0.0.1 with a free port and UDP only, for tests,
// fuzz entry points and benchmarks that negotiate without a remote peer.
#pragma once

#include <vector>

#include "webrtc/media_port.h"

namespace tavrel::webrtc::testing {

inline std::vector<TransportAddress> LoopbackAddresses() { return {*TransportAddress::Parse("127.0.0.1", 0)}; }

inline MediaPortOptions LoopbackPortOptions(base::Clock* clock = nullptr) {
  MediaPortOptions o;
  o.port = 0;
  o.tcp = false;
  o.addresses = LoopbackAddresses;
  o.clock = clock;
  return o;
}

}  // namespace tavrel::webrtc::testing

// The CS2 handshake: hello, echo of the camera's answer, then the camera's
// word to stay on UDP or continue over TCP.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "provider/mihome/miss/cs2/link.h"

namespace tavrel::provider::mihome::miss::cs2 {

struct Handshaken {
  std::unique_ptr<Link> link;
  bool tcp = false;
};

// Runs the handshake with the camera at ip:port, allowing UDP when
// `transport` is "" or "udp" and TCP when it is "" or "tcp". Throws
// kErrTimeout after 5 s without the answers, "cs2: send to camera: ..." when
// a send fails, or the TCP dial's error.
Handshaken Handshake(const std::string& ip, uint16_t port, std::string_view transport, base::Clock& clock);

}  // namespace tavrel::provider::mihome::miss::cs2

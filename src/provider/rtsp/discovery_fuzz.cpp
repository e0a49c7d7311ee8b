// Fuzz entry point: what the home network answers discovery with (a
// WS-Discovery datagram, an RTSP banner, a neighbour table).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "provider/rtsp/discover.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = tavrel::provider::rtsp::ParseProbeMatch(text, "192.168.1.2")) {
    (void)tavrel::provider::rtsp::Scope(m->scopes, "name");
  }
  (void)tavrel::provider::rtsp::ServerHeader(text);
  (void)tavrel::provider::rtsp::ParseArp(text);
  return 0;
}

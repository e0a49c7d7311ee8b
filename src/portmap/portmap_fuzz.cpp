// Feeds outside bytes to every reader of the package: router answers,
// STUN messages, SSDP answers, UPnP XML and kernel route dumps.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "portmap/natpmp.h"
#include "portmap/pcp.h"
#include "portmap/route_dump.h"
#include "portmap/ssdp.h"
#include "portmap/stun_probe.h"
#include "portmap/upnp_xml.h"

using namespace tavrel::portmap;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto guard = [](auto&& f) {
    try {
      f();
    } catch (const tavrel::Error&) {
    }
  };
  if (PcpMatch(1, bytes)) guard([&] { ReadPcpMap(bytes); });
  if (PcpMatch(0, bytes)) guard([&] { PcpResult(bytes); });
  if (NatpmpExternalMatch(bytes)) guard([&] { ReadNatpmpExternal(bytes); });
  const auto req = NatpmpMapRequest("udp", 8555, 8555, 60);
  if (NatpmpMapMatch(req, bytes)) guard([&] { ReadNatpmpMap(bytes); });
  if (auto m = tavrel::webrtc::StunMessage::Parse(bytes)) guard([&] { MappedEndpoint(*m); });
  ParseSsdpAnswer(text);
  XmlLeaves(text);
  guard([&] { ParseDescription(text).device.Find("urn:schemas-upnp-org:service:WANIPConnection:1"); });
  std::vector<DefaultRoute> routes;
  guard([&] { ParseRouteDump(bytes, routes); });
  return 0;
}

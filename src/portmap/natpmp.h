// NAT Port Mapping Protocol client (RFC 6886): the external-address request
// and UDP/TCP mapping requests, over IPv4 to the router's port 5351.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "portmap/addr.h"
#include "portmap/context.h"

namespace tavrel::portmap {

struct NatpmpMapping {
  uint16_t external_port = 0;
  uint32_t lifetime_s = 0;
};

// Throws the error of a non-zero NAT-PMP result code (kUnsupported for 1
// and 5, kRefused for 2, an ordinary error otherwise).
void PmpResult(uint16_t code);

// "tcp" maps TCP; anything else UDP.
std::array<uint8_t, 12> NatpmpMapRequest(std::string_view protocol, uint16_t internal_port, uint16_t suggested_port,
                                         uint32_t lifetime_s);
// Filters and readers of answers, exposed for tests.
bool NatpmpExternalMatch(std::span<const uint8_t> answer);
Address ReadNatpmpExternal(std::span<const uint8_t> answer);
bool NatpmpMapMatch(std::span<const uint8_t> request, std::span<const uint8_t> answer);
NatpmpMapping ReadNatpmpMap(std::span<const uint8_t> answer);

// The router's external IPv4 address.
Address NatpmpExternalAddress(const Ctx& ctx, const Address& router, uint16_t port);
// Maps internal_port; suggested port 0 and lifetime 0 delete the mapping.
NatpmpMapping NatpmpMap(const Ctx& ctx, const Address& router, uint16_t port, std::string_view protocol,
                        uint16_t internal_port, uint16_t suggested_port, uint32_t lifetime_s);

}  // namespace tavrel::portmap

// Port Control Protocol client (RFC 6887): MAP and ANNOUNCE without options,
// over IPv4 to the router's port 5351.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "portmap/addr.h"
#include "portmap/context.h"

namespace tavrel::portmap {

// Identifies one PCP mapping; kept for renewals and deletion.
using PcpNonce = std::array<uint8_t, 12>;

struct PcpMapping {
  Address external;
  uint16_t external_port = 0;
  uint32_t lifetime_s = 0;
};

// Throws unless the answer is a version-2 answer with result 0.
void PcpResult(std::span<const uint8_t> answer);
// The basic answer filter for a PCP opcode (also accepts version-0 answers
// of a NAT-PMP-only router so PcpResult can report them).
bool PcpMatch(uint8_t opcode, std::span<const uint8_t> answer);

std::array<uint8_t, 60> PcpMapRequest(const Address& client, const PcpNonce& nonce, std::string_view protocol,
                                      uint16_t internal_port, uint16_t suggested_port, uint32_t lifetime_s);
std::array<uint8_t, 24> PcpAnnounceRequest(const Address& client);
// Reads an answer the MAP filter accepted: result, then length, then fields.
PcpMapping ReadPcpMap(std::span<const uint8_t> answer);

// Lifetime 0 with suggested port 0 deletes the mapping the nonce names.
PcpMapping PcpMapCall(const Ctx& ctx, const Address& router, uint16_t port, const Address& client,
                      const PcpNonce& nonce, std::string_view protocol, uint16_t internal_port, uint16_t suggested_port,
                      uint32_t lifetime_s);
// Returns when the router answers ANNOUNCE with success; throws otherwise.
void PcpAnnounce(const Ctx& ctx, const Address& router, uint16_t port, const Address& client);

}  // namespace tavrel::portmap

// Port-mapped public addresses of the media port (the router forwards
// them to the hub), added to every answer as server-reflexive candidates
// so that viewers outside the home can reach the hub without TURN.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "webrtc/transport_address.h"

namespace tavrel::webrtc {

struct PublicCandidate {
  std::string transport;     // "udp" or "tcp"
  TransportAddress public_;  // as seen from outside, with its port
  TransportAddress local;    // where the mapping leads, with its port
};

// "a=candidate:<foundation> 1 <transport> <priority> <public> <port> typ srflx
// raddr <local> rport <port>", " tcptype passive" after a "tcp" one. The
// priority has type preference 100 and local preference 0xFFFF for UDP,
// 0x5FFF for TCP (1694498815 and 1684013055).
std::string CandidateLine(std::string_view foundation, std::string_view transport, const TransportAddress& public_addr,
                          const TransportAddress& local);

// The SDP with one line per candidate (foundations trpm1, trpm2, ...) after
// the last a=candidate line of every section that has one; unchanged when
// there are no candidates or the SDP has no candidate line. Keeps the SDP's
// line ending (CR LF when it has one, else LF).
std::string AddCandidates(std::string_view sdp, std::span<const PublicCandidate> candidates);

}  // namespace tavrel::webrtc

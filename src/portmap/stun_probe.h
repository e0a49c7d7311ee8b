// The STUN test: asks STUN servers for this machine's server-reflexive
// address from one UDP socket and tells from two answers how the NAT maps.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "portmap/addr.h"
#include "portmap/context.h"
#include "portmap/resolve.h"
#include "portmap/udp.h"
#include "webrtc/stun_message.h"

namespace tavrel::portmap {

struct StunResult {
  Endpoint reflexive;   // what the first answering server saw
  std::string mapping;  // "endpoint_independent", "address_dependent" or empty
};

// Three public STUN servers, used when no list is configured.
const std::vector<std::string>& DefaultStunServers();

// One Binding exchange with `server` from `sock`: two sends, waiting 400 ms
// and then 800 ms. Throws "portmap: STUN server did not answer", ctx's
// error, or the error of an unreadable answer.
Endpoint StunBinding(const Ctx& ctx, UdpSocket& sock, const Endpoint& server);

// The mapped address of a Binding answer: XOR-MAPPED-ADDRESS, else the
// MAPPED-ADDRESS of older servers. Throws tavrel::Error when it has neither.
Endpoint MappedEndpoint(const webrtc::StunMessage& answer);

// Walks `servers` ("host:port") in order until two have answered. Throws
// "portmap: no STUN server answered" when none did, kCanceled when ctx was
// stopped first (name look-ups included).
StunResult ProbeStun(const Ctx& ctx, Family family, const std::vector<std::string>& servers);

}  // namespace tavrel::portmap

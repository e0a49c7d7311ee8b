// The request/answer routine shared by PCP and NAT-PMP: one request sent up
// to three times over UDP, with answer windows of 250 ms, 500 ms and 1 s.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "base/encoding.h"
#include "portmap/addr.h"
#include "portmap/context.h"

namespace tavrel::portmap {

// Accepts or ignores one received datagram.
using AnswerFilter = std::function<bool(std::span<const uint8_t>)>;

// Sends `request` to router:port and returns the first answer the filter
// accepts, exactly as received. No accepted answer in the three windows, or
// a closed port, throws kUnsupported ("... (no answer)", "... (port closed)");
// a finished ctx throws its error; socket errors throw as they are.
base::Bytes Exchange(const Ctx& ctx, const Address& router, uint16_t port, std::span<const uint8_t> request,
                     const AnswerFilter& accept);

}  // namespace tavrel::portmap

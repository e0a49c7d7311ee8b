// RTCP source description (SDES, packet type 202). Only written: every
// compound we send carries the CNAME (RFC 3550 section 6.1); received SDES
// packets carry nothing the hub uses.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tavrel::webrtc {

// Appends an SDES packet with one chunk: `ssrc` and its CNAME (at most 255
// bytes; longer names are cut).
void AppendSdesCname(std::vector<uint8_t>& out, uint32_t ssrc, std::string_view cname);

}  // namespace tavrel::webrtc

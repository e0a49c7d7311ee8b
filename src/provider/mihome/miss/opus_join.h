// Two Opus packets as one, for the camera speaker that takes two frames a
// packet (RFC 6716 section 3.2).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tavrel::provider::mihome::miss {

// Two single-frame (code 0) packets with the same configuration and stereo
// flag become one two-frame packet: code 1 when the frames are of equal
// size, else code 2 with the first frame's length. Any other pair (a
// multi-frame packet, a different configuration, an empty packet, a frame
// over 1275 bytes) comes back as the two packets' bytes one after the other.
std::vector<uint8_t> JoinOpus(std::span<const uint8_t> first, std::span<const uint8_t> second);

}  // namespace tavrel::provider::mihome::miss

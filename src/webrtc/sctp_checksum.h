// SCTP's CRC32c checksum (RFC 9260 Appendix B) with the CPU's crc32
// instruction. usrsctp's table code took an eighth of the data channel's
// CPU; where the instruction exists, usrsctp is told the checksum is done
// outside it, and the association seals every packet it sends and checks
// every packet before usrsctp sees it.
#pragma once

#include <cstdint>
#include <span>

namespace tavrel::webrtc {

// True when this CPU has the instruction, so the association does the
// checksum itself. The functions below are for that case only.
bool SctpOwnChecksum();

// The checksum field's value for `packet` (at least the 12-byte common
// header), computed with the field itself taken as zero. The value is
// stored as the four bytes of this uint32_t in memory, as usrsctp does.
uint32_t SctpChecksum(std::span<const uint8_t> packet);

// Writes the checksum into the packet's common header.
void SealSctpPacket(std::span<uint8_t> packet);

// False for a packet shorter than the common header or with a wrong
// checksum: such a packet is dropped unseen (RFC 9260 section 6.8).
bool SctpPacketIntact(std::span<const uint8_t> packet);

}  // namespace tavrel::webrtc

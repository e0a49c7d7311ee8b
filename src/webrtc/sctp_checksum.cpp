#include "webrtc/sctp_checksum.h"

#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace tavrel::webrtc {
namespace {

constexpr size_t kHeader = 12;  // ports, verification tag, checksum
constexpr size_t kChecksumAt = 8;

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t Crc32c(uint32_t crc, const uint8_t* p, size_t n) {
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof(word));
    crc = static_cast<uint32_t>(_mm_crc32_u64(crc, word));
  }
  for (; n > 0; ++p, --n) crc = _mm_crc32_u8(crc, *p);
  return crc;
}
#else
uint32_t Crc32c(uint32_t crc, const uint8_t*, size_t) { return crc; }  // never used: SctpOwnChecksum is false
#endif

}  // namespace

bool SctpOwnChecksum() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
#else
  return false;
#endif
}

uint32_t SctpChecksum(std::span<const uint8_t> packet) {
  static constexpr uint8_t kZero[4] = {};
  uint32_t crc = Crc32c(~0u, packet.data(), kChecksumAt);
  crc = Crc32c(crc, kZero, sizeof(kZero));
  crc = Crc32c(crc, packet.data() + kHeader, packet.size() - kHeader);
  return ~crc;
}

void SealSctpPacket(std::span<uint8_t> packet) {
  if (packet.size() < kHeader) return;
  const uint32_t sum = SctpChecksum(packet);
  std::memcpy(packet.data() + kChecksumAt, &sum, sizeof(sum));
}

bool SctpPacketIntact(std::span<const uint8_t> packet) {
  if (packet.size() < kHeader) return false;
  uint32_t carried;
  std::memcpy(&carried, packet.data() + kChecksumAt, sizeof(carried));
  return carried == SctpChecksum(packet);
}

}  // namespace tavrel::webrtc

#include "provider/mihome/miss/packet.h"

#include "tutk/wire.h"
#include "xiaomi/crypto/crypto.h"

namespace tavrel::provider::mihome::miss {

namespace crypto = xiaomi::crypto;
using tutk::Get32;
using tutk::Put32;

std::array<uint8_t, kMediaHeaderSize> MediaHeader(uint32_t length, uint32_t codec_id, int64_t unix_ms) {
  std::array<uint8_t, kMediaHeaderSize> h{};
  Put32(h, 0, length);
  Put32(h, 4, codec_id);
  Put32(h, 16, static_cast<uint32_t>(unix_ms));
  Put32(h, 20, static_cast<uint32_t>(static_cast<uint64_t>(unix_ms) >> 32));
  return h;
}

std::optional<Packet> DecodeMedia(std::span<const uint8_t> header, std::span<const uint8_t> payload,
                                  std::span<const uint8_t> key, MediaFault& fault) {
  fault = MediaFault::kNone;
  if (header.size() < kMediaHeaderSize) {
    fault = MediaFault::kHeaderTooSmall;
    return std::nullopt;
  }
  if (payload.size() < crypto::kNonceSize) {
    fault = MediaFault::kPayloadTooSmall;
    return std::nullopt;
  }
  Packet p;
  p.codec_id = Get32(header, 4);
  p.sequence = Get32(header, 8);
  p.flags = Get32(header, 12);
  p.timestamp = static_cast<int64_t>(uint64_t{Get32(header, 20)} << 32 | Get32(header, 16));
  p.payload = crypto::DecodeNonce(payload.subspan(crypto::kNonceSize), payload.first(crypto::kNonceSize), key);
  return p;
}

uint32_t AlawClockRate(uint32_t flags) { return (flags & 0x78) != 0 ? 16000 : 8000; }

}  // namespace tavrel::provider::mihome::miss

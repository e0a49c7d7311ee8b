// MISS media records: the 32-byte little-endian header and the payload, an
// 8-byte nonce followed by ChaCha20 ciphertext. Nothing authenticates the
// payload, so a decrypted packet is outside input like any other.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavrel::provider::mihome::miss {

inline constexpr size_t kMediaHeaderSize = 32;

// Camera-to-hub codec ids (speaker ids are in models.h).
inline constexpr uint32_t kCodecH264 = 4;
inline constexpr uint32_t kCodecH265 = 5;

struct Packet {
  uint32_t codec_id = 0;
  uint32_t sequence = 0;
  uint32_t flags = 0;
  int64_t timestamp = 0;         // Unix ms
  std::vector<uint8_t> payload;  // the plaintext
};

// The header the hub writes: the payload length, codec, time; other fields 0.
std::array<uint8_t, kMediaHeaderSize> MediaHeader(uint32_t length, uint32_t codec_id, int64_t unix_ms);

enum class MediaFault { kNone, kHeaderTooSmall, kPayloadTooSmall };

// Decrypts one media record with the connection's 32-byte key. A header
// under 32 bytes or a payload shorter than its nonce gives nullopt and the
// fault; nothing throws.
std::optional<Packet> DecodeMedia(std::span<const uint8_t> header, std::span<const uint8_t> payload,
                                  std::span<const uint8_t> key, MediaFault& fault);

// Audio from the camera: 16000 Hz when any of flag bits 3 to 6 is set, else
// 8000 Hz.
uint32_t AlawClockRate(uint32_t flags);

}  // namespace tavrel::provider::mihome::miss

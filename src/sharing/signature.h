// ECDSA P-256 signatures of share documents and viewer requests.
#pragma once

#include <cstdint>
#include <span>

namespace tavrel::sharing {

// True when key is an uncompressed P-256 point (65 bytes, first byte 4) on
// the curve.
bool ValidPublicKey(std::span<const uint8_t> key);

// True when sig is a valid ECDSA signature of SHA-256(message) under key.
// A signature of exactly 64 bytes is r then s (32 bytes each, big-endian);
// any other non-empty one starting with 0x30 is read as ASN.1 DER. Anything
// else, or a key that is not a valid point, is false.
bool Verify(std::span<const uint8_t> key, std::span<const uint8_t> message, std::span<const uint8_t> sig);

}  // namespace tavrel::sharing

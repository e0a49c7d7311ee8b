// HKDF-SHA256 (RFC 5869): one derivation of a sub-key from a key, a salt
// and a purpose label. Thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tavrel::base {

// Fills out (1 to 8160 bytes) with HKDF-SHA256 of key and salt under info.
// False when the library fails (allocation); out is then cleansed.
[[nodiscard]] bool HkdfSha256(std::span<const uint8_t> key, std::span<const uint8_t> salt, std::string_view info,
                              std::span<uint8_t> out);

}  // namespace tavrel::base

// Comparing secrets and keys without leaking where they differ.
#pragma once

#include <cstdint>
#include <span>

namespace tavrel::base {

// Whether a and b hold the same bytes, taking the same time wherever they
// differ. Different lengths are never equal (the length itself is not
// secret: keys, ids and hashes have fixed sizes).
bool SecretEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace tavrel::base

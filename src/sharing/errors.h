// The two failures of share documents and viewer signatures.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tavrel::sharing {

// The bytes or text break the format or a rule of the document.
inline constexpr Sentinel kMalformed{"sharing: malformed"};
// A well-formed document or signature that the key does not verify.
inline constexpr Sentinel kBadSignature{"sharing: bad signature"};

}  // namespace tavrel::sharing

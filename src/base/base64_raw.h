// Standard base64 without padding (RFC 4648 section 3.2), the form values
// sealed at rest are stored in. Beside encoding.h, whose strict decoder
// rules it shares: a stray character or stray bits yield std::nullopt, and
// so does any "=".
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"

namespace tavrel::base {

std::string Base64RawEncode(std::span<const uint8_t> data);
std::optional<Bytes> Base64RawDecode(std::string_view text);

}  // namespace tavrel::base

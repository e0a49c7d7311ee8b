// The legacy camera client's fixed conditions. Callers test them with
// tavrel::Error::Is, also when wrapped; the TUTK connection's own errors
// (tutk/errors.h) pass through unchanged.
#pragma once

#include "base/error.h"

namespace tavrel::xiaomi::legacy {

// The model has no login or no start commands here: ": <model>" follows.
inline constexpr Sentinel kErrUnsupportedModel{"xiaomi: unsupported model"};
// A partly encrypted H.265 frame names an encryption kind other than 0 and 1.
inline constexpr Sentinel kErrUnsupportedEncryption{"xiaomi: unsupported encryption"};
// A frame too short for what its encryption needs (a nonce, the 17-byte
// header, a region inside the data): the frame is dropped.
inline constexpr Sentinel kErrShortFrame{"xiaomi: frame too short for its encryption"};
// The challenge login of some models could not run: a password or a
// challenge under 16 bytes; the reason follows.
inline constexpr Sentinel kErrIcamLogin{"xiaomi: icam login"};
// The camera URL is not one the Mi Home dial builds: the reason follows.
inline constexpr Sentinel kErrBadUrl{"xiaomi: bad camera url"};

}  // namespace tavrel::xiaomi::legacy

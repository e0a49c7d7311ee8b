// The ICAM challenge login of "isa.camera.df3" and "isa.camera.isc5": after
// the TUTK login the hub asks for a challenge (command 0x100), decrypts its
// first 16 bytes with XXTEA keyed by the camera password and sends them back.
// The messages alone; the exchange is in client.cpp.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "tutk/wire.h"

namespace tavrel::xiaomi::legacy {

// The command both ICAM messages travel in.
inline constexpr uint32_t kIcamCommand = 0x100;
// Where the challenge starts in the camera's message.
inline constexpr size_t kIcamChallengeOffset = 24;
inline constexpr size_t kIcamBlock = 16;

// The 23-byte request for a challenge.
tutk::Bytes IcamRequest();

// The answer to the camera's challenge message `body`: the 23-byte header
// and the challenge (from byte 24, its first 16 bytes decrypted with the
// password's first 16 bytes) followed by 00 00 00 00 01 01 01. Throws
// kErrIcamLogin when the password or the challenge is under 16 bytes.
tutk::Bytes IcamAnswer(std::span<const uint8_t> body, std::string_view password);

}  // namespace tavrel::xiaomi::legacy

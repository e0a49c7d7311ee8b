// The messages of the connect steps and the framing every session message
// shares: the session id and identifier, and the connect messages by kind.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "tutk/wire.h"

namespace tavrel::tutk {

using SessionId = std::array<uint8_t, 8>;
using SessionIdentifier = std::array<uint8_t, 16>;

// The session id: Unix time in nanoseconds, little-endian.
SessionId GenSessionID(int64_t unix_ns);
// The 16 bytes carried at 12-27 of every session message (channel 0).
SessionIdentifier MakeSessionIdentifier(const SessionId& id);

// Connect message kinds.
enum class ConnectKind : int {
  kDirectRequest = 1,
  kDirectConfirm = 2,
  kRemoteLookup = 4,
  kRemoteConnect = 6,
  kRemoteConfirm = 7,
};
Bytes ConnectByUID(ConnectKind kind, std::string_view uid, const SessionId& id);

// A session message of `size` bytes: header, identifier and sub-kind set,
// everything else 0.
Bytes SessionMessage(size_t size, const SessionIdentifier& sid, std::array<uint8_t, 4> sub_kind);

// True when `pattern` first occurs in `message` at offset 8.
bool KindAt8(std::span<const uint8_t> message, std::span<const uint8_t> pattern);

}  // namespace tavrel::tutk

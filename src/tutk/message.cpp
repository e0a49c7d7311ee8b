#include "tutk/message.h"

#include <algorithm>

namespace tavrel::tutk {

SessionId GenSessionID(int64_t unix_ns) {
  SessionId id;
  for (int i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(static_cast<uint64_t>(unix_ns) >> (8 * i));
  return id;
}

SessionIdentifier MakeSessionIdentifier(const SessionId& id) {
  SessionIdentifier s{};
  s[0] = id[0];
  s[1] = id[1];
  s[4] = 0x0C;
  std::copy(id.begin(), id.end(), s.begin() + 8);
  return s;
}

Bytes ConnectByUID(ConnectKind kind, std::string_view uid, const SessionId& id) {
  struct Shape {
    size_t size;
    std::array<uint8_t, 3> kind;
  };
  const Shape shape = kind == ConnectKind::kRemoteLookup    ? Shape{112, {0x03, 0x02, 0x34}}
                      : kind == ConnectKind::kRemoteConnect ? Shape{44, {0x02, 0x04, 0x33}}
                      : kind == ConnectKind::kRemoteConfirm ? Shape{52, {0x04, 0x04, 0x33}}
                                                            : Shape{68, {0x01, 0x06, 0x21}};
  Bytes m(shape.size, 0);
  m[0] = 0x04;
  m[1] = 0x02;
  m[2] = 0x19;
  m[3] = 0x02;
  Put16(m, 4, static_cast<uint16_t>(shape.size - kHeaderSize));
  std::copy(shape.kind.begin(), shape.kind.end(), m.begin() + 8);
  constexpr std::array<uint8_t, 4> kSdk{0x06, 0x00, 0x03, 0x03};
  switch (kind) {
    case ConnectKind::kDirectRequest:
    case ConnectKind::kDirectConfirm:
      std::copy(kSdk.begin(), kSdk.end(), m.begin() + 52);
      std::copy(id.begin(), id.end(), m.begin() + 56);
      m[64] = kind == ConnectKind::kDirectRequest ? 1 : 2;
      break;
    case ConnectKind::kRemoteLookup:
      std::copy(id.begin(), id.end(), m.begin() + 100);
      m[108] = 2;
      break;
    case ConnectKind::kRemoteConnect:
      std::copy(id.begin(), id.end(), m.begin() + 36);
      break;
    case ConnectKind::kRemoteConfirm:
      std::copy(id.begin(), id.end(), m.begin() + 36);
      std::copy(kSdk.begin(), kSdk.end(), m.begin() + 48);
      break;
  }
  // The UID goes in last, 20 bytes at most and never past the message.
  const size_t n = std::min({uid.size(), size_t{20}, m.size() - 16});
  std::copy_n(uid.begin(), n, m.begin() + 16);
  return m;
}

Bytes SessionMessage(size_t size, const SessionIdentifier& sid, std::array<uint8_t, 4> sub_kind) {
  Bytes m(size, 0);
  m[0] = 0x04;
  m[1] = 0x02;
  m[2] = 0x19;
  m[3] = 0x0A;
  Put16(m, 4, static_cast<uint16_t>(size - kHeaderSize));
  m[8] = 0x07;
  m[9] = 0x04;
  m[10] = 0x21;
  std::copy(sid.begin(), sid.end(), m.begin() + 12);
  std::copy(sub_kind.begin(), sub_kind.end(), m.begin() + 28);
  return m;
}

bool KindAt8(std::span<const uint8_t> message, std::span<const uint8_t> pattern) {
  const auto it = std::search(message.begin(), message.end(), pattern.begin(), pattern.end());
  return it != message.end() && it - message.begin() == 8;
}

}  // namespace tavrel::tutk

#include "tutk/dispatch.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/log.h"

namespace tavrel::tutk {
namespace {

constexpr int64_t kUnknownLogIntervalMs = 1000;
// Enough of a datagram to tell what it was, without flooding the log.
constexpr size_t kUnknownLogBytes = 64;

void Echo(std::span<uint8_t> message, DatagramWriter& writer) {
  std::lock_guard lock(writer.send_mutex());
  writer.WriteLocked(message);
}

}  // namespace

Outcome HandleMsg(std::span<uint8_t> message, Session& session, DatagramWriter& writer) {
  switch (message[8]) {
    case 0x08: {
      const uint8_t channel = message[14];
      if (channel == 0 || channel == 1) {
        // Shorter than the identifier: no session data to hand on.
        if (message.size() < kSessionDataOffset) return Outcome::kUnknown;
        return session.SessionRead(channel, message.subspan(kSessionDataOffset));
      }
      if (channel == 5) {
        if (message.size() != 48) return Outcome::kUnknown;
        message[8] = 0x07;
        message[10] = 0x21;
        message[32] = 0x41;
        Echo(message, writer);
        return Outcome::kHandled;
      }
      return channel == 0x1C ? Outcome::kHandled : Outcome::kUnknown;
    }
    case 0x18:
      return Outcome::kHandled;
    case 0x28:
      if (message.size() != 24) return Outcome::kUnknown;
      message[8] = 0x27;
      message[10] = 0x21;
      Echo(message, writer);
      return Outcome::kHandled;
    default:
      return Outcome::kUnknown;
  }
}

void UnknownLog::Note(std::span<const uint8_t> message, int64_t now_ms) {
  ++since_;
  if (now_ms < next_ms_) return;
  next_ms_ = now_ms + kUnknownLogIntervalMs;
  log::Debug("tutk: unknown msg",
             {{"count", since_},
              {"bytes", base::HexEncode(message.first(std::min(message.size(), kUnknownLogBytes)))}});
  since_ = 0;
}

}  // namespace tavrel::tutk

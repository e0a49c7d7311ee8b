#include "provider/mihome/miss/cs2/receiver.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/log.h"
#include "provider/mihome/miss/cs2/message.h"

namespace tavrel::provider::mihome::miss::cs2 {
namespace {

constexpr int64_t kPingIntervalMs = 1000;
constexpr int64_t kUnknownLogIntervalMs = 1000;
// Enough of an unknown message to recognise it in a debug log.
constexpr size_t kUnknownLogBytes = 32;

}  // namespace

Receiver::Receiver(bool tcp, Listener& listener)
    : tcp_(tcp),
      listener_(listener),
      commands_(0, kCommandQueue),  // commands are resent by the camera, never reordered
      media_(kMediaReorder, kMediaQueue) {}

const DataChannel* Receiver::overflowed() const {
  if (commands_.overflowed()) return &commands_;
  if (media_.overflowed()) return &media_;
  return nullptr;
}

bool Receiver::Dispatch(std::span<const uint8_t> message, int64_t now_ms) {
  if (!WellFormed(message)) return true;
  switch (message[1]) {
    case kData:
      OnData(message, now_ms);
      return overflowed() == nullptr;
    case kAck:
      // Only an acknowledgement naming the command channel and the command's
      // own number ends its wait: an acknowledgement of media, or of an
      // older command, says nothing about the command in flight.
      if (const auto ack = ParseAck(message); ack && ack->channel == kCommandChannel && !tcp_) {
        for (size_t i = 0; i < ack->size(); ++i) listener_.OnCommandAck((*ack)[i]);
      }
      return true;
    case kPing:
      listener_.Send(PongMessage());
      return true;
    case kReadyUdp:
    case kReadyTcp:
    case kPong:
    case kClosing:
    case kClosed:
      return true;
    default:
      OnUnknown(message, now_ms);
      return true;
  }
}

void Receiver::OnData(std::span<const uint8_t> message, int64_t now_ms) {
  const auto data = ParseData(message);
  // Channels 1 and 2 are not used and there are none above 3: such data is
  // dropped unacknowledged.
  DataChannel* channel = !data                                 ? nullptr
                         : data->channel == kCommandChannel ? &commands_
                         : data->channel == kMediaChannel   ? &media_
                                                            : nullptr;
  if (channel == nullptr) return;
  if (tcp_) {
    // The camera expects to hear from the hub while it streams over TCP.
    if (now_ms > next_ping_ms_) {
      listener_.Send(PingMessage());
      next_ping_ms_ = now_ms + kPingIntervalMs;
    }
    channel->Push(data->piece);
    return;
  }
  if (channel->PushSeq(data->seq, data->piece) != -1) listener_.Send(AckMessage(data->channel, data->seq));
}

void Receiver::OnUnknown(std::span<const uint8_t> message, int64_t now_ms) {
  ++unknown_since_log_;
  if (now_ms < next_unknown_log_ms_) return;
  next_unknown_log_ms_ = now_ms + kUnknownLogIntervalMs;
  log::Debug("cs2: unknown message",
             {{"type", static_cast<int>(message[1])},
              {"count", unknown_since_log_},
              {"bytes", base::HexEncode(message.first(std::min(message.size(), kUnknownLogBytes)))}});
  unknown_since_log_ = 0;
}

}  // namespace tavrel::provider::mihome::miss::cs2

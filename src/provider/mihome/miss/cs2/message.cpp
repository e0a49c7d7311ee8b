#include "provider/mihome/miss/cs2/message.h"

#include <algorithm>

namespace tavrel::provider::mihome::miss::cs2 {
namespace {

// The byte every data message and acknowledgement carries at offset 4.
constexpr uint8_t kDataMark = 0xD1;

Bytes DataMessage(uint8_t channel, uint16_t seq, size_t record_size) {
  Bytes m(kDataHeaderSize + 4 + record_size);
  m[0] = kMagic;
  m[1] = kData;
  Put16(&m[2], static_cast<uint16_t>(m.size() - kHeaderSize));
  m[4] = kDataMark;
  m[5] = channel;
  Put16(&m[6], seq);
  Put32(&m[8], static_cast<uint32_t>(record_size));
  return m;
}

}  // namespace

std::array<uint8_t, 4> HelloMessage() { return {kMagic, kHello, 0, 0}; }
std::array<uint8_t, 4> PingMessage() { return {kMagic, kPing, 0, 0}; }
std::array<uint8_t, 4> PongMessage() { return {kMagic, kPong, 0, 0}; }

std::array<uint8_t, 10> AckMessage(uint8_t channel, uint16_t seq) {
  return {kMagic, kAck, 0, 6, kDataMark, channel, 0, 1, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
}

Bytes CommandMessage(uint16_t seq, uint32_t command_id, std::span<const uint8_t> body) {
  Bytes m = DataMessage(kCommandChannel, seq, 4 + body.size());
  Put32(&m[12], command_id);
  std::copy(body.begin(), body.end(), m.begin() + 16);
  return m;
}

Bytes MediaMessage(std::span<const uint8_t> header, std::span<const uint8_t> payload) {
  Bytes m = DataMessage(kMediaChannel, 0, kMediaHeaderSize + payload.size());
  std::copy_n(header.begin(), std::min(header.size(), kMediaHeaderSize), m.begin() + 12);
  std::copy(payload.begin(), payload.end(), m.begin() + 12 + kMediaHeaderSize);
  return m;
}

void StampSequence(Bytes& message, uint16_t seq) { Put16(&message[6], seq); }

bool WellFormed(std::span<const uint8_t> message) {
  return message.size() >= kHeaderSize && message[0] == kMagic && Get16(&message[2]) == message.size() - kHeaderSize;
}

std::optional<DataView> ParseData(std::span<const uint8_t> message) {
  if (message.size() < kDataHeaderSize) return std::nullopt;
  return DataView{message[5], Get16(&message[6]), message.subspan(kDataHeaderSize)};
}

std::optional<AckView> ParseAck(std::span<const uint8_t> message) {
  if (message.size() < kDataHeaderSize) return std::nullopt;
  const size_t count = Get16(&message[6]);
  const size_t present = std::min(count, (message.size() - kDataHeaderSize) / 2);
  return AckView{message[5], message.subspan(kDataHeaderSize, 2 * present)};
}

std::array<uint8_t, kTcpFrameHeaderSize> TcpFrameHeader(size_t message_size) {
  return {static_cast<uint8_t>(message_size >> 8), static_cast<uint8_t>(message_size), kTcpFrameMark, 0, 0, 0, 0, 0};
}

}  // namespace tavrel::provider::mihome::miss::cs2

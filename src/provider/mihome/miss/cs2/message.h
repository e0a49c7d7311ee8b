// The CS2 wire format: the 4-byte message header, the data, acknowledgement
// and ping messages the hub writes, the looks the receive path takes at a
// camera's message, and the 8-byte frame that carries a message over TCP.
// All numbers are big-endian. Readers never read past the span they get.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/big_endian.h"

namespace tavrel::provider::mihome::miss::cs2 {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kMagic = 0xF1;
inline constexpr uint16_t kDefaultPort = 32108;

enum MessageType : uint8_t {
  kHello = 0x30,
  kHelloAnswer = 0x41,
  kReadyUdp = 0x42,
  kReadyTcp = 0x43,
  kData = 0xD0,
  kAck = 0xD1,
  kPing = 0xE0,
  kPong = 0xE1,
  kClosing = 0xF0,  // ignored once connected, as is 0xF1
  kClosed = 0xF1,
};

inline constexpr size_t kHeaderSize = 4;
// Magic, type, length, 0xD1, channel, sequence number.
inline constexpr size_t kDataHeaderSize = 8;
// The receive buffer: no CS2 message is longer.
inline constexpr size_t kMaxMessage = 1200;
inline constexpr size_t kTcpFrameHeaderSize = 8;
inline constexpr uint8_t kTcpFrameMark = 0x68;
// The caller's media header, padded to this size.
inline constexpr size_t kMediaHeaderSize = 32;
// Record lengths come from the network; a longer one ends the connection
// rather than letting a stray or spoofed length grow the reassembly buffer.
inline constexpr uint32_t kMaxRecord = 4u << 20;

inline constexpr uint8_t kCommandChannel = 0;
inline constexpr uint8_t kMediaChannel = 3;

using base::Get16;
using base::Get32;
using base::Put16;
using base::Put32;

// F1 30 00 00.
std::array<uint8_t, 4> HelloMessage();
// F1 E0 00 00 and F1 E1 00 00.
std::array<uint8_t, 4> PingMessage();
std::array<uint8_t, 4> PongMessage();
// F1 D1 00 06 D1 <channel> 00 01 <seq>: acknowledges one data message.
std::array<uint8_t, 10> AckMessage(uint8_t channel, uint16_t seq);

// One whole command record as a channel-0 data message.
Bytes CommandMessage(uint16_t seq, uint32_t command_id, std::span<const uint8_t> body);
// One whole media record as a channel-3 data message, sequence number 0
// (StampSequence sets it when the message is sent). A header shorter than
// 32 bytes is padded with zeros, a longer one cut.
Bytes MediaMessage(std::span<const uint8_t> header, std::span<const uint8_t> payload);
void StampSequence(Bytes& message, uint16_t seq);

// True when the message starts with the magic and bytes 2-3 give exactly its
// length: what the receive path asks before looking further.
bool WellFormed(std::span<const uint8_t> message);

// A data message's fields; nullopt when shorter than its 8-byte header.
struct DataView {
  uint8_t channel;
  uint16_t seq;
  std::span<const uint8_t> piece;
};
std::optional<DataView> ParseData(std::span<const uint8_t> message);

// An acknowledgement's channel and the sequence numbers it lists: the count
// at bytes 6-7, the numbers from byte 8; numbers the count names beyond the
// message's end are not read. nullopt when shorter than 8 bytes.
struct AckView {
  uint8_t channel;
  std::span<const uint8_t> numbers;  // two bytes each
  size_t size() const { return numbers.size() / 2; }
  uint16_t operator[](size_t i) const { return Get16(numbers.data() + 2 * i); }
};
std::optional<AckView> ParseAck(std::span<const uint8_t> message);

// The frame header written ahead of every message over TCP: length, 0x68,
// five zero bytes.
std::array<uint8_t, kTcpFrameHeaderSize> TcpFrameHeader(size_t message_size);

}  // namespace tavrel::provider::mihome::miss::cs2

// TURN over a byte stream (TCP, TLS; RFC 8656 §12.5): STUN messages and
// ChannelData messages back to back, ChannelData padded to four bytes. The
// framer cuts whole messages out of what the stream delivers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavrel::webrtc {

// True for a ChannelData header (channel numbers 0x4000..0x4FFF).
bool IsChannelData(std::span<const uint8_t> bytes);

class TurnFramer {
 public:
  // Appends stream bytes. False when the stream is not TURN (the caller
  // then closes it).
  bool Append(std::span<const uint8_t> bytes);
  // The next whole message, without ChannelData padding.
  std::optional<std::vector<uint8_t>> Next();

 private:
  std::vector<uint8_t> buffer_;
  bool broken_ = false;
};

}  // namespace tavrel::webrtc

// G.711 (PCMA, PCMU) over RTP: one byte per sample at 8 kHz, so payload
// bytes are also timestamp units.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace tavrel::webrtc {

inline constexpr uint32_t kG711ClockRate = 8000;
inline constexpr uint8_t kPcmuPayloadType = 0;
inline constexpr uint8_t kPcmaPayloadType = 8;

// Regroups G.711 samples arriving in chunks of any size into payloads of a
// fixed size. One per stream; not thread-safe.
class G711Packetizer {
 public:
  // Receives one payload and its RTP timestamp (starting at 0, advancing by
  // the payload size). The span is valid only during the call.
  using Sink = std::function<void(std::span<const uint8_t> payload, uint32_t timestamp)>;

  explicit G711Packetizer(size_t payload_bytes = 1024);

  // Appends samples and emits every payload that is now complete; the
  // remainder waits for the next call.
  void Push(std::span<const uint8_t> samples, const Sink& emit);

  // Samples collected and not yet emitted.
  size_t pending() const { return pending_.size(); }

 private:
  size_t size_;
  uint32_t next_ts_ = 0;
  std::vector<uint8_t> pending_;
};

}  // namespace tavrel::webrtc

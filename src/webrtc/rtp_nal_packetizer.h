// The packetization both H.264 (RFC 6184, mode 1) and H.265 (RFC 7798) use:
// small NAL units aggregated into one payload, units that fit sent alone,
// larger ones split into fragments of balanced size. The codec supplies its
// payload headers; see H264Packetizer and H265Packetizer.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace tavrel::webrtc {

// The largest RTP payload the packetizers make by default, which keeps
// packets under common path MTUs once SRTP and tunnels add their bytes.
inline constexpr size_t kMaxRtpPayload = 1200;

// Receives one RTP payload; `last` is set on the final payload of the
// access unit (the marker bit). The span is valid only during the call.
using PayloadSink = std::function<void(std::span<const uint8_t> payload, bool last)>;

using NalUnits = std::span<const std::span<const uint8_t>>;

struct NalFormat {
  size_t header_size;      // bytes of a NAL unit header: 1 (H.264) or 2 (H.265)
  size_t fragment_header;  // payload header + fragment header of a fragment
  // Writes the aggregation payload header for `units` (header_size bytes).
  void (*aggregation_header)(NalUnits units, uint8_t* out);
  // Writes the fragment headers of a piece of `unit`.
  void (*fragment_headers)(std::span<const uint8_t> unit, bool start, bool end, uint8_t* out);
};

class NalPacketizer {
 public:
  NalPacketizer(const NalFormat& format, size_t max_payload);

  // Splits one access unit in Annex B form into payloads, in order. Units
  // shorter than a NAL header are skipped; an access unit without units
  // gives no payload.
  void Packetize(std::span<const uint8_t> access_unit, const PayloadSink& emit);

 private:
  void Fragment(std::span<const uint8_t> unit, bool last, const PayloadSink& emit);
  void Aggregate(NalUnits units, bool last, const PayloadSink& emit);

  NalFormat format_;
  size_t max_;
  std::vector<uint8_t> buf_;
};

}  // namespace tavrel::webrtc

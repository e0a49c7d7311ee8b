// RTP depacketizers for H.264 (RFC 6184) and H.265 (RFC 7798): RTP payloads
// in, length-prefixed access units out, one at each packet with the marker
// bit (or when the timestamp moves on without one).
//
// Payloads are outside bytes: truncated aggregation and fragmentation units
// are dropped, a fragment whose start was lost is dropped up to the next
// start, and an access unit larger than kMaxAccessUnit is dropped whole.
// One depacketizer belongs to one track and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "codec/nal.h"

namespace tavrel::codec {

inline constexpr size_t kMaxAccessUnit = 16 << 20;

struct RtpPayload {
  ByteView data;
  bool marker = false;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
};

// Receives one access unit; `au` is valid only during the call (the buffer
// is reused for the next one).
using AccessUnitFn = std::function<void(ByteView au, uint32_t timestamp)>;

class RtpDepacketizer {
 public:
  virtual ~RtpDepacketizer() = default;
  void Push(const RtpPayload& packet, const AccessUnitFn& emit);

 protected:
  // Called with one RTP payload of the current access unit.
  virtual void Unpack(ByteView payload) = 0;

  // Adds a whole unit, or starts a fragmented one with its rebuilt header.
  void AddUnit(ByteView unit);
  void StartFragment(ByteView header, ByteView body);
  void ContinueFragment(ByteView body, bool end);
  bool AccessUnitEmpty() const { return au_.empty(); }
  // Puts `params` (already length-prefixed) into the access unit.
  void AddPrefixed(ByteView params);

 private:
  void Flush(const AccessUnitFn& emit);
  void Overflowed();

  base::Bytes au_;
  uint32_t timestamp_ = 0;
  uint16_t last_sequence_ = 0;
  bool have_sequence_ = false;
  size_t fragment_at_ = SIZE_MAX;  // offset of the length of the unit being reassembled
  bool dropping_ = false;          // the current access unit is lost
};

// H.264: single units, STAP-A and FU-A. SEI and access-unit delimiters at the
// start of an access unit are dropped; the format line's SPS and PPS go in
// front of an access unit that starts with an IDR slice.
class H264Depacketizer final : public RtpDepacketizer {
 public:
  explicit H264Depacketizer(std::string_view fmtp);

 private:
  void Unpack(ByteView payload) override;
  bool Keep(int type);  // whether a unit of this type is added; adds parameter sets first
  base::Bytes params_;
};

// H.265: fragmentation units are reassembled (the format line's parameter
// sets go in front of an IDR or CRA picture that starts an access unit);
// every other packet, an aggregation packet included, is passed on as one
// unit for H265Unpack.
class H265Depacketizer final : public RtpDepacketizer {
 public:
  explicit H265Depacketizer(std::string_view fmtp);

 private:
  void Unpack(ByteView payload) override;
  base::Bytes params_;
};

}  // namespace tavrel::codec

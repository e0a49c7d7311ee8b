#include "webrtc/data_channel_open.h"

#include "base/names.h"
#include "webrtc/rtp_bytes.h"

namespace tavrel::webrtc {
namespace {

constexpr uint8_t kUnorderedBit = 0x80;
constexpr uint8_t kReliable = 0x00;
constexpr uint8_t kRetransmitLimited = 0x01;
constexpr uint8_t kTimeLimited = 0x02;
constexpr size_t kFixedSize = 12;

}  // namespace

std::optional<DataChannelOpen> ParseDataChannelOpen(std::span<const uint8_t> m) {
  if (m.size() < kFixedSize || m[0] != kDcepOpen) return std::nullopt;
  DataChannelOpen open;
  uint8_t type = m[1];
  open.ordered = (type & kUnorderedBit) == 0;
  uint32_t reliability = Get32(&m[4]);
  // Limits beyond int range are treated as "no smaller than this".
  int limit = reliability > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(reliability);
  switch (type & ~kUnorderedBit) {
    case kReliable:
      break;
    case kRetransmitLimited:
      open.max_retransmits = limit;
      break;
    case kTimeLimited:
      open.max_packet_lifetime_ms = limit;
      break;
    default:
      return std::nullopt;
  }
  open.priority = Get16(&m[2]);
  size_t label_size = Get16(&m[8]);
  size_t protocol_size = Get16(&m[10]);
  if (m.size() < kFixedSize + label_size + protocol_size) return std::nullopt;
  open.label.assign(m.begin() + kFixedSize, m.begin() + static_cast<std::ptrdiff_t>(kFixedSize + label_size));
  open.protocol.assign(m.begin() + static_cast<std::ptrdiff_t>(kFixedSize + label_size),
                       m.begin() + static_cast<std::ptrdiff_t>(kFixedSize + label_size + protocol_size));
  if (!base::ValidUtf8(open.label) || !base::ValidUtf8(open.protocol)) return std::nullopt;
  return open;
}

std::vector<uint8_t> SerializeDataChannelOpen(const DataChannelOpen& open) {
  std::vector<uint8_t> m(kFixedSize + open.label.size() + open.protocol.size());
  uint8_t type = kReliable;
  uint32_t reliability = 0;
  if (open.max_retransmits >= 0) {
    type = kRetransmitLimited;
    reliability = static_cast<uint32_t>(open.max_retransmits);
  } else if (open.max_packet_lifetime_ms >= 0) {
    type = kTimeLimited;
    reliability = static_cast<uint32_t>(open.max_packet_lifetime_ms);
  }
  m[0] = kDcepOpen;
  m[1] = static_cast<uint8_t>(type | (open.ordered ? 0 : kUnorderedBit));
  Put16(&m[2], open.priority);
  Put32(&m[4], reliability);
  Put16(&m[8], static_cast<uint16_t>(open.label.size()));
  Put16(&m[10], static_cast<uint16_t>(open.protocol.size()));
  std::copy(open.label.begin(), open.label.end(), m.begin() + kFixedSize);
  std::copy(open.protocol.begin(), open.protocol.end(),
            m.begin() + static_cast<std::ptrdiff_t>(kFixedSize + open.label.size()));
  return m;
}

}  // namespace tavrel::webrtc

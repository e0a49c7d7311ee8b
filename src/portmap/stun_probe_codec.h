// The little of STUN (RFC 5389) the network probe needs: a Binding request
// and reading the mapped address out of an answer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "portmap/addr.h"

namespace tavrel::portmap {

inline constexpr uint32_t kStunMagicCookie = 0x2112A442;
using StunTransactionId = std::array<uint8_t, 12>;

// 20 bytes: Binding request, length 0, magic cookie, transaction id.
std::array<uint8_t, 20> StunBindingRequest(const StunTransactionId& id);

struct StunAttribute {
  uint16_t type = 0;
  std::span<const uint8_t> value;
};

struct StunMessage {
  uint16_t type = 0;
  StunTransactionId transaction_id{};
  std::vector<StunAttribute> attributes;  // views into the decoded bytes
};

// nullopt unless `data` is exactly one well-formed STUN message: header with
// the two top bits zero, the magic cookie, a length that is a multiple of 4
// and matches, and attributes that fit.
std::optional<StunMessage> DecodeStun(std::span<const uint8_t> data);

inline constexpr uint16_t kStunMappedAddress = 0x0001;
inline constexpr uint16_t kStunXorMappedAddress = 0x0020;

// The address of the XOR-MAPPED-ADDRESS or MAPPED-ADDRESS attribute
// (IPv4-mapped turned into IPv4). Throws tavrel::Error when the attribute
// is missing or unreadable.
Endpoint StunXorMappedAddress(const StunMessage& m);
Endpoint StunMappedAddress(const StunMessage& m);

}  // namespace tavrel::portmap

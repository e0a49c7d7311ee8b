#include "portmap/stun_probe_codec.h"

#include <algorithm>

#include "base/error.h"
#include "portmap/exchange.h"

namespace tavrel::portmap {
namespace {

const StunAttribute* FindAttr(const StunMessage& m, uint16_t type) {
  for (const auto& a : m.attributes) {
    if (a.type == type) return &a;
  }
  return nullptr;
}

// Family byte, port and address of (XOR-)MAPPED-ADDRESS; `mask` holds what
// the port and address are XORed with (all zero for MAPPED-ADDRESS).
Endpoint ReadAddress(std::span<const uint8_t> v, std::span<const uint8_t> mask, const char* name) {
  if (v.size() < 4) throw Error(std::string("portmap: STUN ") + name + ": too short");
  const uint16_t port = Get16(v, 2) ^ static_cast<uint16_t>(mask[0] << 8 | mask[1]);
  if (v[1] == 0x01 && v.size() == 8) {
    boost::asio::ip::address_v4::bytes_type b;
    for (size_t i = 0; i < 4; ++i) b[i] = v[4 + i] ^ mask[i];
    return {boost::asio::ip::address_v4(b), port};
  }
  if (v[1] == 0x02 && v.size() == 20) {
    boost::asio::ip::address_v6::bytes_type b;
    for (size_t i = 0; i < 16; ++i) b[i] = v[4 + i] ^ mask[i];
    return {Unmap(boost::asio::ip::address_v6(b)), port};
  }
  throw Error(std::string("portmap: STUN ") + name + ": bad address");
}

}  // namespace

std::array<uint8_t, 20> StunBindingRequest(const StunTransactionId& id) {
  std::array<uint8_t, 20> req{};
  Put16(req, 0, 0x0001);
  Put32(req, 4, kStunMagicCookie);
  std::copy(id.begin(), id.end(), req.begin() + 8);
  return req;
}

std::optional<StunMessage> DecodeStun(std::span<const uint8_t> data) {
  if (data.size() < 20 || (data[0] & 0xc0) != 0 || Get32(data, 4) != kStunMagicCookie) return std::nullopt;
  const size_t length = Get16(data, 2);
  if (length % 4 != 0 || 20 + length != data.size()) return std::nullopt;
  StunMessage m;
  m.type = Get16(data, 0);
  std::copy(data.begin() + 8, data.begin() + 20, m.transaction_id.begin());
  size_t off = 20;
  while (off < data.size()) {
    if (off + 4 > data.size()) return std::nullopt;
    const uint16_t type = Get16(data, off);
    const size_t len = Get16(data, off + 2);
    const size_t padded = (len + 3) & ~size_t{3};
    if (off + 4 + padded > data.size()) return std::nullopt;
    m.attributes.push_back({type, data.subspan(off + 4, len)});
    off += 4 + padded;
  }
  return m;
}

Endpoint StunXorMappedAddress(const StunMessage& m) {
  const StunAttribute* a = FindAttr(m, kStunXorMappedAddress);
  if (a == nullptr) throw Error("portmap: STUN XOR-MAPPED-ADDRESS: missing");
  // The port is XORed with the cookie's top half, the address with the
  // cookie followed by the transaction id.
  std::array<uint8_t, 16> mask{};
  Put32(mask, 0, kStunMagicCookie);
  std::copy(m.transaction_id.begin(), m.transaction_id.end(), mask.begin() + 4);
  return ReadAddress(a->value, mask, "XOR-MAPPED-ADDRESS");
}

Endpoint StunMappedAddress(const StunMessage& m) {
  const StunAttribute* a = FindAttr(m, kStunMappedAddress);
  if (a == nullptr) throw Error("portmap: STUN MAPPED-ADDRESS: missing");
  const std::array<uint8_t, 16> none{};
  return ReadAddress(a->value, none, "MAPPED-ADDRESS");
}

}  // namespace tavrel::portmap

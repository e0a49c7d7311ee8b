#include "actions/address_policy.h"

namespace tavrel::actions {
namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

uint32_t Last32(const address_v6::bytes_type& b) {
  return uint32_t{b[12]} << 24 | uint32_t{b[13]} << 16 | uint32_t{b[14]} << 8 | b[15];
}

bool Zero(const address_v6::bytes_type& b, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

bool InV4(uint32_t a, uint32_t net, int bits) {
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (a & mask) == (net & mask);
}

constexpr uint32_t V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

}  // namespace

base::IpAddress Judged(const base::IpAddress& address) {
  if (!address.is_v6()) return address;
  const auto b = address.to_v6().to_bytes();
  const address_v6 bare(b);  // no zone
  if (bare.is_v4_mapped()) return address_v4(Last32(b));
  // ::a.b.c.d (deprecated IPv4-compatible); :: and ::1 are themselves.
  if (Zero(b, 0, 12) && Last32(b) > 1) return address_v4(Last32(b));
  // NAT64: the well-known 64:ff9b::/96 and the local-use 64:ff9b:1::/48.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b &&
      (Zero(b, 4, 12) || (b[4] == 0x00 && b[5] == 0x01))) {
    return address_v4(Last32(b));
  }
  // 6to4 (RFC 3056): 2002:AABB:CCDD::/48 carries AA.BB.CC.DD.
  if (b[0] == 0x20 && b[1] == 0x02) {
    return address_v4(uint32_t{b[2]} << 24 | uint32_t{b[3]} << 16 | uint32_t{b[4]} << 8 | b[5]);
  }
  // Teredo (RFC 4380): 2001:0000::/32, the client's address inverted.
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) return address_v4(~Last32(b));
  return bare;
}

bool AddrAllowed(const base::IpAddress& address, bool allow_public, bool allow_loopback) {
  const base::IpAddress a = Judged(address);
  if (a.is_unspecified() || a.is_multicast()) return false;
  if (a.is_v4()) {
    const uint32_t v = a.to_v4().to_uint();
    if (InV4(v, V4(0, 0, 0, 0), 8) || v == V4(255, 255, 255, 255)) return false;
    // Link-local holds 169.254.169.254, the instance-metadata service.
    if (InV4(v, V4(169, 254, 0, 0), 16)) return false;
    if (InV4(v, V4(127, 0, 0, 0), 8)) return allow_loopback;
    if (InV4(v, V4(10, 0, 0, 0), 8) || InV4(v, V4(172, 16, 0, 0), 12) || InV4(v, V4(192, 168, 0, 0), 16)) return true;
    if (InV4(v, V4(100, 64, 0, 0), 10)) return true;
    return allow_public;
  }
  const address_v6 v6 = a.to_v6();
  const auto b = v6.to_bytes();
  static const address_v6 kMetadata = boost::asio::ip::make_address_v6("fd00:ec2::254");
  if (v6 == kMetadata) return false;
  if (v6.is_link_local()) return false;
  if (v6.is_loopback()) return allow_loopback;
  if ((b[0] & 0xfe) == 0xfc) return true;
  return allow_public;
}

}  // namespace tavrel::actions

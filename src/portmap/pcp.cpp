#include "portmap/pcp.h"

#include <algorithm>
#include <string>

#include "base/big_endian.h"
#include "portmap/errors.h"
#include "portmap/exchange.h"

namespace tavrel::portmap {
namespace {

constexpr uint8_t kAnnounce = 0;
constexpr uint8_t kMap = 1;

// IPv4 as ::ffff:a.b.c.d.
void PutMapped(std::span<uint8_t> b, size_t at, const Address& a) {
  const auto v6 = a.is_v4() ? boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4()) : a.to_v6();
  const auto bytes = v6.to_bytes();
  std::copy(bytes.begin(), bytes.end(), b.begin() + at);
}

}  // namespace

void PcpResult(std::span<const uint8_t> a) {
  if (a[0] == 0) throw Error::Detailed(kUnsupported, " (the router speaks NAT-PMP only)");
  const int code = a[3];
  switch (code) {
    case 0:
      return;
    case 1:
    case 4:
    case 9:
      throw Error::Detailed(kUnsupported, " (PCP result " + std::to_string(code) + ")");
    case 2:
      throw Error::Detailed(kRefused, " (PCP not authorized)");
    case 12:
      throw Error::Detailed(kRefused, " (PCP address mismatch: a NAT between this machine and the router)");
    default:
      throw Error("portmap: PCP result " + std::to_string(code));
  }
}

bool PcpMatch(uint8_t opcode, std::span<const uint8_t> a) {
  if (a.size() >= 4 && a[0] == 0) return true;
  return a.size() >= 24 && a[0] == 2 && a[1] == (opcode | 0x80);
}

std::array<uint8_t, 60> PcpMapRequest(const Address& client, const PcpNonce& nonce, std::string_view protocol,
                                      uint16_t internal_port, uint16_t suggested_port, uint32_t lifetime_s) {
  std::array<uint8_t, 60> req{};
  req[0] = 2;
  req[1] = kMap;
  base::Put32(req.data() + 4, lifetime_s);
  PutMapped(req, 8, client);
  std::copy(nonce.begin(), nonce.end(), req.begin() + 24);
  req[36] = protocol == "tcp" ? 6 : 17;
  base::Put16(req.data() + 40, internal_port);
  base::Put16(req.data() + 42, suggested_port);
  PutMapped(req, 44, boost::asio::ip::address_v4::any());
  return req;
}

std::array<uint8_t, 24> PcpAnnounceRequest(const Address& client) {
  std::array<uint8_t, 24> req{};
  req[0] = 2;
  req[1] = kAnnounce;
  PutMapped(req, 8, client);
  return req;
}

PcpMapping ReadPcpMap(std::span<const uint8_t> a) {
  PcpResult(a);
  if (a.size() < 60) throw Error("portmap: short PCP answer");
  boost::asio::ip::address_v6::bytes_type ext;
  std::copy(a.begin() + 44, a.begin() + 60, ext.begin());
  return {Unmap(boost::asio::ip::address_v6(ext)), base::Get16(a.data() + 42), base::Get32(a.data() + 4)};
}

PcpMapping PcpMapCall(const Ctx& ctx, const Address& router, uint16_t port, const Address& client,
                      const PcpNonce& nonce, std::string_view protocol, uint16_t internal_port, uint16_t suggested_port,
                      uint32_t lifetime_s) {
  const auto req = PcpMapRequest(client, nonce, protocol, internal_port, suggested_port, lifetime_s);
  const auto answer = Exchange(ctx, router, port, req, [&](std::span<const uint8_t> a) {
    if (!PcpMatch(kMap, a)) return false;
    return a[0] == 0 || (a.size() >= 60 && std::equal(nonce.begin(), nonce.end(), a.begin() + 24));
  });
  return ReadPcpMap(answer);
}

void PcpAnnounce(const Ctx& ctx, const Address& router, uint16_t port, const Address& client) {
  const auto req = PcpAnnounceRequest(client);
  PcpResult(Exchange(ctx, router, port, req, [](std::span<const uint8_t> a) { return PcpMatch(kAnnounce, a); }));
}

}  // namespace tavrel::portmap

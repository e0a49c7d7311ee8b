#include "portmap/natpmp.h"

#include <string>

#include "base/big_endian.h"
#include "portmap/errors.h"
#include "portmap/exchange.h"

namespace tavrel::portmap {

void PmpResult(uint16_t code) {
  switch (code) {
    case 0:
      return;
    case 1:
    case 5:
      throw Error::Detailed(kUnsupported, " (NAT-PMP result " + std::to_string(code) + ")");
    case 2:
      throw Error::Detailed(kRefused, " (NAT-PMP not authorized)");
    default:
      throw Error("portmap: NAT-PMP result " + std::to_string(code));
  }
}

std::array<uint8_t, 12> NatpmpMapRequest(std::string_view protocol, uint16_t internal_port, uint16_t suggested_port,
                                         uint32_t lifetime_s) {
  std::array<uint8_t, 12> req{};
  req[1] = protocol == "tcp" ? 2 : 1;
  base::Put16(req.data() + 4, internal_port);
  base::Put16(req.data() + 6, suggested_port);
  base::Put32(req.data() + 8, lifetime_s);
  return req;
}

bool NatpmpExternalMatch(std::span<const uint8_t> a) { return a.size() >= 4 && a[0] == 0 && a[1] == 128; }

Address ReadNatpmpExternal(std::span<const uint8_t> a) {
  PmpResult(base::Get16(a.data() + 2));
  if (a.size() < 12) throw Error("portmap: short NAT-PMP answer");
  return boost::asio::ip::address_v4(base::Get32(a.data() + 8));
}

bool NatpmpMapMatch(std::span<const uint8_t> req, std::span<const uint8_t> a) {
  if (a.size() < 4 || a[0] != 0 || a[1] != req[1] + 128) return false;
  return a.size() < 10 || base::Get16(a.data() + 8) == base::Get16(req.data() + 4);
}

NatpmpMapping ReadNatpmpMap(std::span<const uint8_t> a) {
  PmpResult(base::Get16(a.data() + 2));
  if (a.size() < 16) throw Error("portmap: short NAT-PMP answer");
  return {base::Get16(a.data() + 10), base::Get32(a.data() + 12)};
}

Address NatpmpExternalAddress(const Ctx& ctx, const Address& router, uint16_t port) {
  const uint8_t req[2] = {0, 0};
  return ReadNatpmpExternal(Exchange(ctx, router, port, req, NatpmpExternalMatch));
}

NatpmpMapping NatpmpMap(const Ctx& ctx, const Address& router, uint16_t port, std::string_view protocol,
                        uint16_t internal_port, uint16_t suggested_port, uint32_t lifetime_s) {
  const auto req = NatpmpMapRequest(protocol, internal_port, suggested_port, lifetime_s);
  const auto answer =
      Exchange(ctx, router, port, req, [&](std::span<const uint8_t> a) { return NatpmpMapMatch(req, a); });
  return ReadNatpmpMap(answer);
}

}  // namespace tavrel::portmap

// PCP and NAT-PMP against byte-exact fake routers on loopback.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/big_endian.h"
#include "portmap/errors.h"
#include "portmap/exchange.h"
#include "portmap/natpmp.h"
#include "portmap/pcp.h"
#include "testkit/error_text.h"
#include "testkit/udp_responder.h"

namespace tavrel::portmap {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using testkit::ErrorText;

const Address kLoopback = boost::asio::ip::address_v4::loopback();
const Address kClient = *ParseIp("192.168.1.20");
const PcpNonce kNonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

Ctx Bounded() { return Ctx::In(10s); }

// A PCP answer to `req` with the given result, lifetime, port and address.
Bytes PcpAnswer(const Bytes& req, uint8_t result, uint32_t lifetime = 7200, uint16_t port = 8555,
                const std::string& external = "203.0.113.7") {
  Bytes a(req.begin(), req.end());
  a[1] |= 0x80;
  a[3] = result;
  base::Put32(a.data() + 4, lifetime);
  base::Put16(a.data() + 42, port);
  const auto v6 = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped,
                                                   boost::asio::ip::make_address_v4(external));
  const auto bytes = v6.to_bytes();
  std::copy(bytes.begin(), bytes.end(), a.begin() + 44);
  return a;
}

Bytes NatpmpMapAnswer(const Bytes& req, uint16_t result, uint16_t port = 8555, uint32_t lifetime = 7200) {
  Bytes a(16);
  a[1] = req[1] + 128;
  base::Put16(a.data() + 2, result);
  base::Put16(a.data() + 8, base::Get16(req.data() + 4));
  base::Put16(a.data() + 10, port);
  base::Put32(a.data() + 12, lifetime);
  return a;
}

uint16_t ClosedPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  bind(fd, reinterpret_cast<sockaddr*>(&sin), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  close(fd);
  return ntohs(sin.sin_port);
}

TEST(PcpTest, MapRequestIsByteExact) {
  const auto req = PcpMapRequest(kClient, kNonce, "udp", 8555, 8600, 7200);
  const Bytes want = {
      2, 1, 0, 0, 0, 0, 0x1c, 0x20,                                        // version, MAP, lifetime 7200
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 20,           // client ::ffff:192.168.1.20
      1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,                               // nonce
      17, 0, 0, 0, 0x21, 0x6b, 0x21, 0x98,                                 // UDP, 8555, 8600
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};               // ::ffff:0.0.0.0
  EXPECT_EQ(Bytes(req.begin(), req.end()), want);
  EXPECT_EQ(PcpMapRequest(kClient, kNonce, "tcp", 1, 0, 0)[36], 6);
  const auto announce = PcpAnnounceRequest(kClient);
  EXPECT_EQ(Bytes(announce.begin(), announce.begin() + 8), (Bytes{2, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(announce[23], 20);
}

TEST(PcpTest, ResultCodes) {
  struct Case {
    uint8_t version, result;
    const Sentinel* sentinel;
    std::string text;
  };
  const Case cases[] = {
      {2, 0, nullptr, ""},
      {0, 0, &kUnsupported, "portmap: protocol not supported by the router (the router speaks NAT-PMP only)"},
      {2, 1, &kUnsupported, "portmap: protocol not supported by the router (PCP result 1)"},
      {2, 4, &kUnsupported, "portmap: protocol not supported by the router (PCP result 4)"},
      {2, 9, &kUnsupported, "portmap: protocol not supported by the router (PCP result 9)"},
      {2, 2, &kRefused, "portmap: router refused the mapping (PCP not authorized)"},
      {2, 12, &kRefused,
       "portmap: router refused the mapping (PCP address mismatch: a NAT between this machine and the router)"},
      {2, 8, nullptr, "portmap: PCP result 8"},
  };
  for (const auto& c : cases) {
    Bytes answer(24);
    answer[0] = c.version;
    answer[3] = c.result;
    const Sentinel* got = nullptr;
    EXPECT_EQ(ErrorText([&] { PcpResult(answer); }, &got), c.text);
    EXPECT_EQ(got, c.sentinel) << c.text;
  }
}

TEST(NatpmpTest, ResultCodesAndRequest) {
  struct Case {
    uint16_t result;
    const Sentinel* sentinel;
    std::string text;
  };
  const Case cases[] = {
      {0, nullptr, ""},
      {1, &kUnsupported, "portmap: protocol not supported by the router (NAT-PMP result 1)"},
      {5, &kUnsupported, "portmap: protocol not supported by the router (NAT-PMP result 5)"},
      {2, &kRefused, "portmap: router refused the mapping (NAT-PMP not authorized)"},
      {3, nullptr, "portmap: NAT-PMP result 3"},
      {4, nullptr, "portmap: NAT-PMP result 4"},
  };
  for (const auto& c : cases) {
    const Sentinel* got = nullptr;
    EXPECT_EQ(ErrorText([&] { PmpResult(c.result); }, &got), c.text);
    EXPECT_EQ(got, c.sentinel);
  }
  const auto req = NatpmpMapRequest("tcp", 8555, 8600, 7200);
  EXPECT_EQ(Bytes(req.begin(), req.end()), (Bytes{0, 2, 0, 0, 0x21, 0x6b, 0x21, 0x98, 0, 0, 0x1c, 0x20}));
  EXPECT_EQ(NatpmpMapRequest("udp", 1, 0, 0)[1], 1);
}

TEST(NatpmpTest, AnswerReadingRefusesBrokenAnswers) {
  const Bytes req = [] {
    const auto r = NatpmpMapRequest("udp", 8555, 8555, 60);
    return Bytes(r.begin(), r.end());
  }();
  EXPECT_FALSE(NatpmpMapMatch(req, Bytes{0, 129, 0}));        // too short
  EXPECT_FALSE(NatpmpMapMatch(req, Bytes{1, 129, 0, 0}));     // version
  EXPECT_FALSE(NatpmpMapMatch(req, Bytes{0, 130, 0, 0}));     // opcode
  Bytes other = NatpmpMapAnswer(req, 0);
  base::Put16(other.data() + 8, 9999);  // another internal port
  EXPECT_FALSE(NatpmpMapMatch(req, other));
  EXPECT_TRUE(NatpmpMapMatch(req, Bytes{0, 129, 0, 0, 0, 0})); // 4 to 9 bytes pass the filter...
  EXPECT_EQ(ErrorText([&] { ReadNatpmpMap(Bytes{0, 129, 0, 0, 0, 0}); }), "portmap: short NAT-PMP answer");
  // ...but a non-zero result is reported before the length.
  EXPECT_EQ(ErrorText([&] { ReadNatpmpMap(Bytes{0, 129, 0, 3}); }), "portmap: NAT-PMP result 3");
  EXPECT_EQ(ErrorText([&] { ReadNatpmpExternal(Bytes{0, 128, 0, 0, 0, 0, 0, 0}); }), "portmap: short NAT-PMP answer");
}

TEST(ExchangeTest, NatpmpOverTheWire) {
  testkit::UdpResponder router([](const Bytes& req) -> std::vector<Bytes> {
    if (req.size() == 2) return {{0, 128, 0, 0, 0, 0, 0, 1, 203, 0, 113, 7}};
    Bytes wrong_port = NatpmpMapAnswer(req, 0, 1111);
    base::Put16(wrong_port.data() + 8, 4444);
    return {wrong_port, NatpmpMapAnswer(req, 0, 8556, 3600)};
  });
  EXPECT_EQ(NatpmpExternalAddress(Bounded(), kLoopback, router.port()).to_string(), "203.0.113.7");
  const NatpmpMapping m = NatpmpMap(Bounded(), kLoopback, router.port(), "tcp", 8555, 8555, 7200);
  EXPECT_EQ(m.external_port, 8556);
  EXPECT_EQ(m.lifetime_s, 3600u);
  EXPECT_EQ(router.Requests().back(), (Bytes{0, 2, 0, 0, 0x21, 0x6b, 0x21, 0x6b, 0, 0, 0x1c, 0x20}));
}

TEST(ExchangeTest, PcpIgnoresOtherNoncesAndReadsTheMapping) {
  testkit::UdpResponder router([](const Bytes& req) -> std::vector<Bytes> {
    Bytes stale = PcpAnswer(req, 0, 60, 1);
    stale[24] ^= 0xff;
    return {stale, PcpAnswer(req, 0, 0, 8557, "198.51.100.9")};
  });
  const PcpMapping m = PcpMapCall(Bounded(), kLoopback, router.port(), kClient, kNonce, "udp", 8555, 8555, 7200);
  EXPECT_EQ(m.external.to_string(), "198.51.100.9");
  EXPECT_EQ(m.external_port, 8557);
  EXPECT_EQ(m.lifetime_s, 0u);
  EXPECT_EQ(router.Requests().size(), 1u);
}

TEST(ExchangeTest, NatpmpOnlyRouterAnswersPcpAtOnce) {
  testkit::UdpResponder router([](const Bytes&) -> std::vector<Bytes> { return {{0, 129, 0, 1}}; });
  const Sentinel* got = nullptr;
  EXPECT_EQ(ErrorText([&] { PcpMapCall(Bounded(), kLoopback, router.port(), kClient, kNonce, "udp", 1, 1, 1); }, &got),
            "portmap: protocol not supported by the router (the router speaks NAT-PMP only)");
  EXPECT_EQ(got, &kUnsupported);
  EXPECT_EQ(router.Requests().size(), 1u);
}

TEST(ExchangeTest, SilentRouterGetsThreeSendsThenUnsupported) {
  testkit::UdpResponder router([](const Bytes&) -> std::vector<Bytes> { return {}; });
  const Sentinel* got = nullptr;
  EXPECT_EQ(ErrorText([&] { PcpAnnounce(Bounded(), kLoopback, router.port(), kClient); }, &got),
            "portmap: protocol not supported by the router (no answer)");
  EXPECT_EQ(got, &kUnsupported);
  EXPECT_EQ(router.Requests().size(), 3u);
}

TEST(ExchangeTest, ClosedPortIsUnsupported) {
  const Sentinel* got = nullptr;
  EXPECT_EQ(ErrorText([&] { NatpmpExternalAddress(Bounded(), kLoopback, ClosedPort()); }, &got),
            "portmap: protocol not supported by the router (port closed)");
  EXPECT_EQ(got, &kUnsupported);
}

TEST(ExchangeTest, StopEndsTheWait) {
  testkit::UdpResponder router([](const Bytes&) -> std::vector<Bytes> { return {}; });
  std::stop_source stop;
  stop.request_stop();
  const Sentinel* got = nullptr;
  ErrorText([&] { NatpmpExternalAddress(Ctx(stop.get_token()), kLoopback, router.port()); }, &got);
  EXPECT_EQ(got, &kCanceled);
  // A deadline inside the windows ends the exchange with the deadline.
  ErrorText([&] { NatpmpExternalAddress(Ctx::In(100ms), kLoopback, router.port()); }, &got);
  EXPECT_EQ(got, &kDeadlineExceeded);
}

}  // namespace
}  // namespace tavrel::portmap

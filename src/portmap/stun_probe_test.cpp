// The STUN codec and test against fake STUN servers on loopback.
#include <gtest/gtest.h>

#include <atomic>

#include "base/error.h"
#include "portmap/exchange.h"
#include "portmap/stun_probe.h"
#include "portmap/stun_probe_codec.h"
#include "testkit/udp_responder.h"

namespace tavrel::portmap {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Ctx Bounded() { return Ctx(std::stop_token{}, Ctx::Clock::now() + 10s); }

// A Binding success answer to `req` with XOR-MAPPED-ADDRESS (or, when
// `plain`, only MAPPED-ADDRESS) of ip:port.
Bytes Answer(const Bytes& req, const std::string& ip, uint16_t port, bool plain = false) {
  Bytes a(req.begin(), req.begin() + 20);
  Put16(a, 0, 0x0101);
  Bytes attr(12);
  Put16(attr, 0, plain ? kStunMappedAddress : kStunXorMappedAddress);
  Put16(attr, 2, 8);
  attr[5] = 0x01;
  const uint32_t addr = boost::asio::ip::make_address_v4(ip).to_uint();
  Put16(attr, 6, plain ? port : port ^ 0x2112);
  Put32(attr, 8, plain ? addr : addr ^ kStunMagicCookie);
  a.insert(a.end(), attr.begin(), attr.end());
  Put16(a, 2, static_cast<uint16_t>(attr.size()));
  return a;
}

TEST(StunCodecTest, BindingRequestAndAnswers) {
  const StunTransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const auto req = StunBindingRequest(id);
  EXPECT_EQ(Bytes(req.begin(), req.end()),
            (Bytes{0, 1, 0, 0, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  const Bytes request(req.begin(), req.end());
  auto m = DecodeStun(Answer(request, "198.51.100.20", 40000));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->transaction_id, id);
  EXPECT_EQ(StunXorMappedAddress(*m), (Endpoint{*ParseAddress("198.51.100.20"), 40000}));
  EXPECT_THROW(StunMappedAddress(*m), Error);
  m = DecodeStun(Answer(request, "198.51.100.20", 40000, true));
  ASSERT_TRUE(m);
  EXPECT_EQ(StunMappedAddress(*m).port, 40000);
}

TEST(StunCodecTest, BrokenMessagesAreRefused) {
  const StunTransactionId id{};
  const auto req = StunBindingRequest(id);
  const Bytes good = Answer(Bytes(req.begin(), req.end()), "1.2.3.4", 1);
  ASSERT_TRUE(DecodeStun(good));
  std::vector<Bytes> bad = {{}, Bytes(good.begin(), good.begin() + 19), Bytes(good.begin(), good.end() - 1)};
  Bytes cookie = good;
  cookie[4] = 0;
  Bytes top_bits = good;
  top_bits[0] = 0xc0;
  Bytes attr_overrun = good;
  Put16(attr_overrun, 22, 200);
  Bytes odd_length = good;
  Put16(odd_length, 2, 11);
  bad.insert(bad.end(), {cookie, top_bits, attr_overrun, odd_length});
  for (const auto& b : bad) EXPECT_FALSE(DecodeStun(b));
  Bytes short_attr(good.begin(), good.begin() + 28);  // an address attribute of four bytes
  Put16(short_attr, 2, 8);
  Put16(short_attr, 22, 4);
  auto m = DecodeStun(short_attr);
  ASSERT_TRUE(m);
  EXPECT_THROW(StunXorMappedAddress(*m), Error);
}

TEST(StunProbeTest, TwoServersClassifyTheMapping) {
  testkit::UdpResponder a([](const Bytes& r) -> std::vector<Bytes> { return {Answer(r, "198.51.100.20", 5000)}; });
  testkit::UdpResponder b([](const Bytes& r) -> std::vector<Bytes> { return {Answer(r, "198.51.100.20", 5000)}; },
                          "127.0.0.2");
  testkit::UdpResponder c([](const Bytes& r) -> std::vector<Bytes> { return {Answer(r, "198.51.100.20", 5001)}; },
                          "127.0.0.3");
  const auto srv = [](const testkit::UdpResponder& s, const std::string& host = "127.0.0.1") {
    return host + ":" + std::to_string(s.port());
  };
  StunResult r = ProbeStun(Bounded(), Family::kV4, {srv(a), srv(b, "127.0.0.2"), srv(c, "127.0.0.3")});
  EXPECT_EQ(r.reflexive, (Endpoint{*ParseAddress("198.51.100.20"), 5000}));
  EXPECT_EQ(r.mapping, "endpoint_independent");
  EXPECT_TRUE(c.Requests().empty());  // two answers are enough

  // The same address under another name counts once; the next entry is asked.
  testkit::UdpResponder d([](const Bytes& r) -> std::vector<Bytes> { return {Answer(r, "198.51.100.20", 5001)}; },
                          "127.0.0.4");
  r = ProbeStun(Bounded(), Family::kV4, {srv(a), srv(a, "localhost"), "bad entry", srv(d, "127.0.0.4")});
  EXPECT_EQ(r.mapping, "address_dependent");
  r = ProbeStun(Bounded(), Family::kV4, {srv(a)});
  EXPECT_EQ(r.mapping, "");
}

TEST(StunProbeTest, AnswersFromOtherAddressesAreIgnoredOtherPortsAccepted) {
  // The server answers from a second socket on the same address.
  testkit::UdpResponder side([](const Bytes&) -> std::vector<Bytes> { return {}; });
  testkit::UdpResponder other([](const Bytes&) -> std::vector<Bytes> { return {}; }, "127.0.0.3");
  std::atomic<uint16_t> client_port{0};
  testkit::UdpResponder server([&](const Bytes& r) -> std::vector<Bytes> {
    other.SendTo(Answer(r, "9.9.9.9", 1), client_port);
    side.SendTo(Answer(r, "198.51.100.7", 7000, true), client_port);
    return {};
  });
  const Address any = boost::asio::ip::address_v4::any();
  UdpSocket sock(any);
  sock.Bind({any, 0});
  client_port = sock.LocalEndpoint().port;
  const Endpoint got = StunBinding(Bounded(), sock, {*ParseAddress("127.0.0.1"), server.port()});
  EXPECT_EQ(got, (Endpoint{*ParseAddress("198.51.100.7"), 7000}));
}

TEST(StunProbeTest, SilentServersFail) {
  testkit::UdpResponder silent([](const Bytes&) -> std::vector<Bytes> { return {}; });
  try {
    ProbeStun(Bounded(), Family::kV4, {"127.0.0.1:" + std::to_string(silent.port())});
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "portmap: no STUN server answered");
  }
  EXPECT_EQ(silent.Requests().size(), 2u);  // the same request sent twice
  EXPECT_EQ(silent.Requests()[0], silent.Requests()[1]);
}

}  // namespace
}  // namespace tavrel::portmap

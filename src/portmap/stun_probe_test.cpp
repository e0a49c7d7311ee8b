// The STUN codec and test against fake STUN servers on loopback.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/big_endian.h"
#include "base/error.h"
#include "portmap/exchange.h"
#include "portmap/stun_probe.h"
#include "testkit/mountns.h"
#include "testkit/netns.h"
#include "testkit/tempdir.h"
#include "testkit/udp_responder.h"

namespace tavrel::portmap {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Ctx Bounded() { return Ctx::In(10s); }

// A Binding success answer to `req` with XOR-MAPPED-ADDRESS (or, when
// `plain`, only MAPPED-ADDRESS) of ip:port.
Bytes Answer(const Bytes& req, const std::string& ip, uint16_t port, bool plain = false) {
  Bytes a(req.begin(), req.begin() + 20);
  base::Put16(a.data(), 0x0101);
  Bytes attr(12);
  base::Put16(attr.data(), plain ? webrtc::stun_attr::kMappedAddress : webrtc::stun_attr::kXorMappedAddress);
  base::Put16(attr.data() + 2, 8);
  attr[5] = 0x01;
  const uint32_t addr = boost::asio::ip::make_address_v4(ip).to_uint();
  base::Put16(attr.data() + 6, plain ? port : port ^ 0x2112);
  base::Put32(attr.data() + 8, plain ? addr : addr ^ webrtc::kStunMagicCookie);
  a.insert(a.end(), attr.begin(), attr.end());
  base::Put16(a.data() + 2, static_cast<uint16_t>(attr.size()));
  return a;
}

Bytes Request(const webrtc::StunTransactionId& id) {
  return webrtc::StunBuilder(webrtc::StunMethod::kBinding, webrtc::StunClass::kRequest, id).Finish({}, false);
}

std::optional<Endpoint> Mapped(const Bytes& answer) {
  auto m = webrtc::StunMessage::Parse(answer);
  if (!m) return std::nullopt;
  return MappedEndpoint(*m);
}

TEST(StunCodecTest, BindingRequestAndAnswers) {
  const webrtc::StunTransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Bytes request = Request(id);
  EXPECT_EQ(request, (Bytes{0, 1, 0, 0, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(Mapped(Answer(request, "198.51.100.20", 40000)), (Endpoint{*ParseIp("198.51.100.20"), 40000}));
  EXPECT_EQ(Mapped(Answer(request, "198.51.100.20", 40000, true)), (Endpoint{*ParseIp("198.51.100.20"), 40000}));
}

TEST(StunCodecTest, BrokenMessagesAreRefused) {
  const Bytes good = Answer(Request({}), "1.2.3.4", 1);
  ASSERT_TRUE(Mapped(good));
  std::vector<Bytes> bad = {{}, Bytes(good.begin(), good.begin() + 19), Bytes(good.begin(), good.end() - 1)};
  Bytes cookie = good;
  cookie[4] = 0;
  Bytes top_bits = good;
  top_bits[0] = 0xc0;
  Bytes attr_overrun = good;
  base::Put16(attr_overrun.data() + 22, 200);
  Bytes odd_length = good;
  base::Put16(odd_length.data() + 2, 11);
  bad.insert(bad.end(), {cookie, top_bits, attr_overrun, odd_length});
  for (const auto& b : bad) EXPECT_FALSE(webrtc::StunMessage::Parse(b));
  Bytes short_attr(good.begin(), good.begin() + 28);  // an address attribute of four bytes
  base::Put16(short_attr.data() + 2, 8);
  base::Put16(short_attr.data() + 22, 4);
  EXPECT_THROW(Mapped(short_attr), Error);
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
  EXPECT_EQ(r.reflexive, (Endpoint{*ParseIp("198.51.100.20"), 5000}));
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
  const Endpoint got = StunBinding(Bounded(), sock, {*ParseIp("127.0.0.1"), server.port()});
  EXPECT_EQ(got, (Endpoint{*ParseIp("198.51.100.7"), 7000}));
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

// A server given by name while the name server drops every query: a stop
// ends the look-up, which on its own would wait for the resolver's 30 s.
TEST(StunProbeTest, StopEndsTheNameLookupOfASilentResolver) {
  if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network and mount namespaces";
  testkit::TempDir dir;
  const auto conf = dir.path() / "resolv.conf";
  std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  testkit::Netns ns(testkit::UniqueName("stn"));
  std::string error;
  bool queried = false;
  std::chrono::steady_clock::duration took{};
  ns.Call([&] {
    testkit::EnterPrivateMounts();
    ASSERT_EQ(mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
    // The name server: reads the query and never answers.
    const int dns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(dns, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::stop_source stop;
    std::chrono::steady_clock::time_point asked;
    std::jthread stopper([&] {
      pollfd p{dns, POLLIN, 0};
      queried = poll(&p, 1, 10'000) == 1;
      asked = std::chrono::steady_clock::now();
      stop.request_stop();
    });
    try {
      ProbeStun(Ctx::In(60s, stop.get_token()), Family::kV4, {"stun.silent.test:3478"});
    } catch (const Error& e) {
      error = e.what();
    }
    took = std::chrono::steady_clock::now() - asked;
    stopper.join();
    close(dns);
  });
  EXPECT_TRUE(queried);
  EXPECT_EQ(error, "portmap: canceled");
  EXPECT_LT(took, 500ms);
}

}  // namespace
}  // namespace tavrel::portmap

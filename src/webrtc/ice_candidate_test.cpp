#include "webrtc/ice_candidate.h"

#include <gtest/gtest.h>

#include "webrtc/ice_server_url.h"
#include "webrtc/media_port_addrs.h"

namespace tavrel::webrtc {
namespace {

TEST(IceCandidateTest, ParsesAndWrites) {
  auto c = IceCandidate::Parse("candidate:842163049 1 udp 1677729535 203.0.113.7 61665 typ srflx raddr 10.0.0.2 rport 61665 generation 0");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->type, IceCandidateType::kServerReflexive);
  EXPECT_EQ(c->Address()->ToString(), "203.0.113.7:61665");
  EXPECT_EQ(c->related->ToString(), "10.0.0.2:61665");
  EXPECT_EQ(c->ToSdpValue(), "842163049 1 udp 1677729535 203.0.113.7 61665 typ srflx raddr 10.0.0.2 rport 61665");
  for (const char* bad : {"", "1 1 udp", "1 1 sctp 1 1.2.3.4 5 typ host", "1 1 udp x 1.2.3.4 5 typ host",
                          "1 1 udp 1 1.2.3.4 99999 typ host", "1 1 udp 1 1.2.3.4 5 type host", "1 1 udp 1 1.2.3.4 5 typ magic"}) {
    EXPECT_FALSE(IceCandidate::Parse(bad)) << bad;
  }
}

TEST(IceCandidateTest, Priorities) {
  EXPECT_EQ(IceCandidatePriority(IceCandidateType::kHost, 0xFFFF), 2130706431u);
  EXPECT_EQ(IceCandidatePriority(IceCandidateType::kServerReflexive, 0xFFFF), 1694498815u);
  EXPECT_EQ(IceCandidatePriority(IceCandidateType::kServerReflexive, 0x5FFF), 1684013055u);
}

TEST(IceServerUrlTest, Table) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    uint16_t port;
    IceServerUrl::Transport transport;
  } cases[] = {
      {"stun:stun.example.org", true, "stun.example.org", 3478, IceServerUrl::Transport::kUdp},
      {"turn:10.0.0.1:3479?transport=tcp", true, "10.0.0.1", 3479, IceServerUrl::Transport::kTcp},
      {"turns:turn.example.org", true, "turn.example.org", 5349, IceServerUrl::Transport::kTls},
      {"turn:[2001:db8::1]:3478", true, "2001:db8::1", 3478, IceServerUrl::Transport::kUdp},
      {"turns:x?transport=udp", false, "", 0, {}},
      {"stun:x?transport=tcp", false, "", 0, {}},
      {"turn:x:0", false, "", 0, {}},
      {"turn:x:", false, "", 0, {}},
      {"http://x", false, "", 0, {}},
      {"turn:", false, "", 0, {}},
  };
  for (const auto& c : cases) {
    auto u = IceServerUrl::Parse(c.url);
    ASSERT_EQ(u.has_value(), c.ok) << c.url;
    if (!u) continue;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->transport, c.transport) << c.url;
  }
}

TransportAddress A(const char* ip) { return *TransportAddress::Parse(ip, 0); }

TEST(MediaPortAddrsTest, PicksAndFilters) {
  EXPECT_TRUE(ExcludedInterface("docker0"));
  EXPECT_TRUE(ExcludedInterface("tailscale0"));
  EXPECT_FALSE(ExcludedInterface("eth0"));

  std::vector<TransportAddress> one = {A("192.168.1.20"), A("2001:db8::1"), A("2001:db8::2"), A("2001:db8::3"),
                                       A("fd00::1"), A("fe80::1")};
  EXPECT_EQ(PickAddrs(one), (std::vector<TransportAddress>{A("192.168.1.20"), A("2001:db8::1"), A("2001:db8::2")}));

  std::vector<TransportAddress> mixed = {A("192.168.1.20"), A("172.17.0.1"), A("127.0.0.1")};
  AddrFilter filter(mixed);
  EXPECT_EQ(ServedAddrs(mixed, filter, false), (std::vector<TransportAddress>{A("192.168.1.20")}));
  EXPECT_EQ(ServedAddrs(mixed, filter, true), (std::vector<TransportAddress>{A("192.168.1.20"), A("127.0.0.1")}));

  std::vector<TransportAddress> only = {A("172.20.0.5"), A("169.254.1.1"), A("0.0.0.0")};
  AddrFilter only_filter(only);
  EXPECT_EQ(ServedAddrs(only, only_filter, false), (std::vector<TransportAddress>{A("172.20.0.5")}));
}

TEST(TransportAddressTest, MappedAndText) {
  EXPECT_EQ(TransportAddress::Parse("::ffff:10.0.0.1", 5)->ToString(), "10.0.0.1:5");
  EXPECT_EQ(TransportAddress::Parse("::1", 5)->ToString(), "[::1]:5");
  EXPECT_FALSE(TransportAddress::Parse("fe80::1%eth0", 5));
  EXPECT_FALSE(TransportAddress::Parse("x.local", 5));
}

}  // namespace
}  // namespace tavrel::webrtc

#include "provider/rtsp/discover.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

namespace tavrel::provider::rtsp {
namespace {

uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

TEST(Discover, InterfacePrefixes) {
  auto p = LanPrefix(Ip(10, 0, 0, 5), Ip(255, 0, 0, 0));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->bits, 24);  // a /8 is scanned as the /24 around the address
  EXPECT_EQ(Ipv4Text(p->Network()), "10.0.0.0");
  EXPECT_EQ(Ipv4Text(p->Broadcast()), "10.0.0.255");
  EXPECT_EQ(LanPrefix(Ip(192, 168, 1, 7), Ip(255, 255, 255, 128))->bits, 25);
  EXPECT_EQ(LanPrefix(Ip(192, 168, 1, 7), Ip(255, 0, 255, 0))->bits, 24);  // not contiguous
  EXPECT_FALSE(LanPrefix(Ip(8, 8, 8, 8), Ip(255, 255, 255, 0)));
  EXPECT_FALSE(LanPrefix(Ip(169, 254, 1, 1), Ip(255, 255, 0, 0)));

  const std::vector<Prefix> all = {{Ip(10, 0, 0, 5), 24}, {Ip(10, 0, 0, 9), 24}, {Ip(10, 0, 1, 1), 24},
                                   {Ip(10, 0, 2, 1), 24}, {Ip(10, 0, 3, 1), 24}, {Ip(10, 0, 4, 1), 24}};
  const auto subnets = DistinctSubnets(all);
  ASSERT_EQ(subnets.size(), 4u);  // the same /24 once, and no fifth subnet
  EXPECT_EQ(subnets[1].addr, Ip(10, 0, 1, 1));

  for (const char* name : {"veth1", "VEthernet (WSL)", "Tailscale0", "docker0", "lo", "wg0"})
    EXPECT_TRUE(SkipInterface(name)) << name;
  for (const char* name : {"eth0", "enp3s0", "wlan0", "cam123"}) EXPECT_FALSE(SkipInterface(name)) << name;
}

TEST(Discover, KnockSkipsOwnNetworkAndBroadcast) {
  std::mutex mu;
  std::set<std::string> asked;
  DiscoverNet net;
  net.knock = [&](const Deadline&, const std::string& ip, uint16_t port) {
    std::lock_guard lock(mu);
    asked.insert(ip);
    return ip == "10.0.0.9" && (port == 554 || port == 37777);
  };
  auto found = Knock(net, Deadline::In(std::chrono::seconds(60)), {{Ip(10, 0, 0, 5), 24}});
  EXPECT_EQ(asked.size(), 253u);
  EXPECT_FALSE(asked.count("10.0.0.0") || asked.count("10.0.0.5") || asked.count("10.0.0.255"));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found["10.0.0.9"], (std::vector<uint16_t>{554, 37777}));
}

TEST(Discover, ProbeMatches) {
  const std::string match =
      R"(<?xml version="1.0"?><e:Envelope xmlns:e="x" xmlns:d="y"><e:Body><d:ProbeMatches><d:ProbeMatch>)"
      R"(<d:Scopes> onvif://www.onvif.org/name/Hall%20cam_1
      onvif://www.onvif.org/hardware/DS-2CD2143 </d:Scopes>)"
      R"(<d:XAddrs>http://[fe80::1]/onvif/device_service http://cam.local/x http://0.0.0.0:8080/onvif/device_service</d:XAddrs>)"
      R"(</d:ProbeMatch></d:ProbeMatches></e:Body></e:Envelope>)";
  auto m = ParseProbeMatch(match, "192.168.1.20");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->host, "192.168.1.20");
  EXPECT_EQ(m->xaddr, "http://192.168.1.20:8080/onvif/device_service");
  EXPECT_EQ(m->scopes, "onvif://www.onvif.org/name/Hall%20cam_1 onvif://www.onvif.org/hardware/DS-2CD2143");
  EXPECT_EQ(Scope(m->scopes, "name"), "Hall cam 1");
  EXPECT_EQ(Scope(m->scopes, "hardware"), "DS-2CD2143");
  EXPECT_EQ(Scope(m->scopes, "location"), "");
  EXPECT_EQ(Scope("onvif://www.onvif.org/name/bad%zz_x", "name"), "bad%zz x");  // left undecoded

  // Without a usable XAddr the sender is the host.
  auto bare = ParseProbeMatch("<a><ProbeMatch/><XAddrs>http://cam.local/</XAddrs>ONVIF</a>", "10.1.1.1");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->host, "10.1.1.1");
  EXPECT_EQ(bare->xaddr, "");
  // Broken input: not a match, never a crash.
  for (std::string_view bad : {"", "ProbeMatch", "<ProbeMatch>onvif", "<!DOCTYPE x [<!ENTITY a 'b'>]><ProbeMatch>&a;onvif</ProbeMatch>"})
    EXPECT_FALSE(ParseProbeMatch(bad, "")) << bad;
}

TEST(Discover, ProbeMessageShape) {
  const std::string a = ProbeMessage(), b = ProbeMessage();
  EXPECT_NE(a, b);  // a new message id each time
  EXPECT_NE(a.find("<d:Types>dn:NetworkVideoTransmitter</d:Types>"), std::string::npos);
  const size_t at = a.find("<a:MessageID>uuid:");
  ASSERT_NE(at, std::string::npos);
  const std::string id = a.substr(at + 18, 36);
  EXPECT_EQ(id[8], '-');
  EXPECT_EQ(id[13], '-');
  EXPECT_EQ(id[23], '-');
}

TEST(Discover, BannerHeaders) {
  EXPECT_EQ(ServerHeader("RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nServer:  Hikvision-Webs \r\n"
                         "WWW-Authenticate: Digest realm=\"IP Camera(C0000)\"\r\n\r\nServer: after"),
            "Hikvision-Webs Digest realm=\"IP Camera(C0000)\"");
  EXPECT_EQ(ServerHeader(""), "");
  EXPECT_EQ(ServerHeader("Server: unterminated"), "");
}

TEST(Discover, NeighbourTable) {
  const auto t = ParseArp(
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "192.168.1.20     0x1         0x2         EC:71:DB:01:02:03     *        eth0\n"
      "192.168.1.21     0x1         0x0         00:00:00:00:00:00     *        eth0\n"
      "? (192.168.1.22) at 0-a-eb-1-2-3 [ether] on en0\n"
      "192.168.1.20     0x1         0x2         ec:71:db:0a:0b:0c     *        eth0\n"
      "garbage\n");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t.at("192.168.1.20"), "ec:71:db:0a:0b:0c");  // a later line replaces an earlier one
  EXPECT_EQ(t.at("192.168.1.22"), "0:a:eb:1:2:3");
}

TEST(Discover, CombinesSources) {
  DiscoverNet net;
  net.subnets = [] { return std::vector<Prefix>{{Ip(192, 168, 1, 2), 24}}; };
  net.ws_discover = [](const Deadline&) {
    return std::vector<WsMatch>{
        {"192.168.1.30", "http://192.168.1.30/onvif/device_service", "onvif://www.onvif.org/hardware/C200"},
        {"192.168.1.2", "", "onvif://www.onvif.org/name/me"},   // the machine itself
        {"8.8.8.8", "", ""},                                     // not on the home network
        {"192.168.1.40", "", ""},                                // already in the store
    };
  };
  net.knock = [](const Deadline&, const std::string& ip, uint16_t port) {
    if (ip == "192.168.1.10") return port == 554;
    if (ip == "192.168.1.9") return port == 2020 || port == 37777;
    if (ip == "192.168.1.11") return port == 37777;
    if (ip == "192.168.1.40") return true;
    return false;
  };
  net.banner = [](const Deadline&, const std::string& ip, uint16_t) {
    return ip == "192.168.1.10" ? std::string("Server: Dahua Rtsp Server") : std::string();
  };
  net.neighbors = [] { return std::map<std::string, std::string>{{"192.168.1.11", "ec:71:db:00:00:01"}}; };
  const auto found = Discover(net, false, {}, {"192.168.1.40"});
  std::vector<std::string> hosts, brands;
  for (const Found& f : found) hosts.push_back(f.host), brands.push_back(f.brand);
  EXPECT_EQ(hosts, (std::vector<std::string>{"192.168.1.9", "192.168.1.10", "192.168.1.11", "192.168.1.30"}));
  EXPECT_EQ(brands, (std::vector<std::string>{"tapo", "dahua", "dahua", "tapo"}));
  EXPECT_EQ(found[2].mac, "ec:71:db:00:00:01");
  EXPECT_TRUE(found[3].ports.empty());
  EXPECT_EQ(FoundJson(found[3]).dump(),
            R"({"brand":"tapo","host":"192.168.1.30","model":"C200","onvif":"http://192.168.1.30/onvif/device_service","ports":[]})");
}

}  // namespace
}  // namespace tavrel::provider::rtsp

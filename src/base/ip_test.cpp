#include "base/ip.h"

#include <gtest/gtest.h>

namespace tavrel::base {
namespace {

// Every range test on one row per address, so the differences between the
// meanings stay visible.
TEST(Ip, RangesTellTheMeaningsApart) {
  struct Case {
    const char* ip;
    bool priv, cgnat, link_local, home, camera, camera_public, pub, global6;
  } cases[] = {
      // clang-format off
      //                      priv   cgnat  link   home   cam    cam+pub pub   global6
      {"10.1.2.3",            true , false, false, true , true , true , false, false},
      {"172.16.0.1",          true , false, false, true , true , true , false, false},
      {"172.31.255.255",      true , false, false, true , true , true , false, false},
      {"172.32.0.1",          false, false, false, false, false, true , true , false},
      {"172.15.255.255",      false, false, false, false, false, true , true , false},
      {"192.168.1.20",        true , false, false, true , true , true , false, false},
      {"192.169.0.1",         false, false, false, false, false, true , true , false},
      {"100.64.1.7",          false, true , false, true , false, true , false, false},
      {"100.127.255.255",     false, true , false, true , false, true , false, false},
      {"100.128.0.1",         false, false, false, false, false, true , true , false},
      {"100.63.255.255",      false, false, false, false, false, true , true , false},
      {"169.254.3.4",         false, false, true , true , false, false, false, false},
      {"169.254.169.254",     false, false, true , true , false, false, false, false},
      {"127.0.0.1",           false, false, false, true , false, false, false, false},
      {"127.255.0.9",         false, false, false, true , false, false, false, false},
      {"0.0.0.0",             false, false, false, false, false, false, false, false},
      {"255.255.255.255",     false, false, false, false, false, true , false, false},
      {"224.0.0.251",         false, false, false, false, false, false, false, false},
      {"192.0.0.9",           false, false, false, false, false, true , false, false},
      {"198.18.0.1",          false, false, false, false, false, true , false, false},
      {"240.0.0.1",           false, false, false, false, false, true , false, false},
      {"198.51.100.7",        false, false, false, false, false, true , true , false},
      {"8.8.8.8",             false, false, false, false, false, true , true , false},
      {"::1",                 false, false, false, true , false, false, false, false},
      {"::",                  false, false, false, false, false, false, false, false},
      {"fc00::1",             true , false, false, true , true , true , false, false},
      {"fd12:3456::1",        true , false, false, true , true , true , false, false},
      {"fe80::1",             false, false, true , true , false, false, false, false},
      {"fe80::1%1",           false, false, true , true , false, false, false, false},
      {"febf::1",             false, false, true , true , false, false, false, false},
      {"fec0::1",             false, false, false, false, false, true , true , false},
      {"ff02::fb",            false, false, false, false, false, false, false, false},
      {"2001:db8::1",         false, false, false, false, false, true , false, false},
      {"2a00:1450::1",        false, false, false, false, false, true , true , true},
      {"::ffff:192.168.1.5",  true , false, false, true , true , true , false, false},
      {"::ffff:100.64.0.1",   false, true , false, true , false, true , false, false},
      {"::ffff:8.8.8.8",      false, false, false, false, false, true , true , false},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    boost::system::error_code ec;
    const IpAddress a = boost::asio::ip::make_address(c.ip, ec);  // mapped forms kept as they are
    ASSERT_FALSE(ec);
    EXPECT_EQ(IsPrivate(a), c.priv);
    EXPECT_EQ(IsCgnat(a), c.cgnat);
    EXPECT_EQ(IsLinkLocal(a), c.link_local);
    EXPECT_EQ(IsHomeNetwork(a), c.home);
    EXPECT_EQ(IsCameraTarget(a, false), c.camera);
    EXPECT_EQ(IsCameraTarget(a, true), c.camera_public);
    EXPECT_EQ(IsPublic(a), c.pub);
    EXPECT_EQ(IsGlobalIPv6(a), c.global6);
  }
}

TEST(Ip, ParseIpTakesLiteralsOnly) {
  EXPECT_EQ(ParseIp("::ffff:10.0.0.1")->to_string(), "10.0.0.1");
  EXPECT_EQ(ParseIp("fe80::1%lo")->to_string(), "fe80::1%lo");
  for (const char* bad : {"", "not an ip", "10.0.0.1:80", "[::1]", "host.lan"}) EXPECT_FALSE(ParseIp(bad)) << bad;
}

TEST(Ip, HostPortTexts) {
  EXPECT_EQ(JoinHostPort("10.0.0.1", 554), "10.0.0.1:554");
  EXPECT_EQ(JoinHostPort("cam.lan", 80), "cam.lan:80");
  EXPECT_EQ(JoinHostPort(*ParseIp("fe80::1%lo"), 8443), "[fe80::1%lo]:8443");
  EXPECT_EQ(JoinHostPort(*ParseIp("::1"), 1), "[::1]:1");

  struct Case {
    std::string address;
    bool ok;
    std::string host, port;
  } cases[] = {
      {":8443", true, "", "8443"},
      {"0.0.0.0:1", true, "0.0.0.0", "1"},
      {"[::]:8444", true, "::", "8444"},
      {"[fe80::1%eth0]:1", true, "fe80::1%eth0", "1"},
      {"host:", true, "host", ""},
      {"8443", false, "", ""},
      {"::1:80", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1]x:80", false, "", ""},
      {"[[::1]]:80", false, "", ""},
      {"[::1:80", false, "", ""},
      {"h:8[0]", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    const auto got = SplitHostPort(c.address);
    ASSERT_EQ(got.has_value(), c.ok) << c.address;
    if (c.ok) {
      EXPECT_EQ(*got, std::make_pair(c.host, c.port)) << c.address;
    }
  }
}

TEST(Ip, InterfaceAddrsListLoopback) {
  bool loopback = false;
  for (const auto& i : InterfaceAddrs()) {
    if (i.loopback && i.address == boost::asio::ip::address_v4::loopback()) {
      loopback = true;
      EXPECT_TRUE(i.netmask);
      EXPECT_FALSE(i.name.empty());
    }
  }
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace tavrel::base

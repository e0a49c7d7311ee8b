#include "httpserver/lan.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "httpserver/listener.h"

namespace tavrel::httpserver {
namespace {

TEST(Lan, PrivateAddresses) {
  struct Case {
    std::string ip;
    bool want;
  } cases[] = {
      {"127.0.0.1", true},     {"127.255.0.9", true},      {"::1", true},
      {"10.1.2.3", true},      {"172.16.0.1", true},       {"172.31.255.255", true},
      {"172.32.0.1", false},   {"172.15.255.255", false},  {"192.168.1.20", true},
      {"192.169.0.1", false},  {"169.254.3.4", true},      {"100.64.1.7", true},
      {"100.127.255.255", true}, {"100.128.0.1", false},   {"100.63.255.255", false},
      {"fc00::1", true},       {"fd12:3456::1", true},     {"fe80::1", true},
      {"fe80::1%1", true},     {"febf::1", true},          {"fec0::1", false},
      {"::ffff:192.168.1.5", true}, {"::ffff:8.8.8.8", false}, {"0.0.0.0", false},
      {"::", false},           {"224.0.0.251", false},     {"ff02::fb", false},
      {"198.51.100.7", false}, {"2001:db8::1", false},     {"not an ip", false},
      {"", false},             {"10.0.0.1:80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PrivateAddr(c.ip), c.want) << c.ip;
}

TEST(Lan, SplitHostPort) {
  struct Case {
    std::string address;
    bool ok;
    std::string host, port;
  } cases[] = {
      {":8443", true, "", "8443"},           {"0.0.0.0:1", true, "0.0.0.0", "1"},
      {"[::]:8444", true, "::", "8444"},      {"[fe80::1%eth0]:1", true, "fe80::1%eth0", "1"},
      {"host:", true, "host", ""},            {"8443", false, "", ""},
      {"::1:80", false, "", ""},              {"[::1]", false, "", ""},
      {"[::1]x:80", false, "", ""},           {"[[::1]]:80", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string host, port;
    EXPECT_EQ(SplitHostPort(c.address, host, port), c.ok) << c.address;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.address;
      EXPECT_EQ(port, c.port) << c.address;
    }
  }
}

std::string ListenError(std::string_view address, bool allow_public = false) {
  try {
    Listen(address, allow_public);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(Lan, ListenRefusesWhatIsNotTheHomeNetwork) {
  EXPECT_EQ(ListenError("8443"), "worker: bad listen address \"8443\"");
  EXPECT_EQ(ListenError("a\"b\n"), "worker: bad listen address \"a\\\"b\\n\"");
  EXPECT_EQ(ListenError("localhost:0"), "worker: listen address \"localhost:0\" must be an IP address");
  EXPECT_EQ(ListenError("198.51.100.7:0"),
            "worker: refusing to listen on public address 198.51.100.7 without -allow-public");
  EXPECT_EQ(ListenError("[2001:db8::1]:0"),
            "worker: refusing to listen on public address 2001:db8::1 without -allow-public");
}

TEST(Lan, ListenAcceptsPrivateAndUnspecifiedHosts) {
  for (std::string_view address : {"127.0.0.1:0", "0.0.0.0:0", "[::]:0", ":0"}) {
    Listener l = Listen(address, false);
    EXPECT_GT(l.Port(), 0) << address;
    EXPECT_TRUE(l.filter()) << address;
  }
  Listener open = Listen("localhost:0", true);
  EXPECT_GT(open.Port(), 0);
  EXPECT_FALSE(open.filter());
}

TEST(Lan, ListenReportsBindErrorsAsThePlatformGivesThem) {
  Listener first = Listen("127.0.0.1:0", false);
  EXPECT_EQ(first.Address(), "127.0.0.1:" + std::to_string(first.Port()));
  std::string address = "127.0.0.1:" + std::to_string(first.Port());
  EXPECT_EQ(ListenError(address), "listen tcp " + address + ": bind: Address already in use");
}

}  // namespace
}  // namespace tavrel::httpserver

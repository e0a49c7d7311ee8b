#include "httpserver/lan.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "httpserver/listener.h"

namespace tavrel::httpserver {
namespace {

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

TEST(Lan, AWildcardListenerIsReachedAtTheHomeNetworkAddress) {
  const std::string lan = LanHostPort(8443).first;
  struct Case {
    std::string bound, want;
  } cases[] = {
      {"[::]:8443", lan},
      {"0.0.0.0:8443", lan},
      {"127.0.0.1:8443", "127.0.0.1:8443"},
      {"192.168.1.5:8443", "192.168.1.5:8443"},
      {"[fd00::5]:8443", "[fd00::5]:8443"},
      {"", ""},
      {"[::]:x", "[::]:x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReachableHostPort(c.bound), c.want) << c.bound;
  // What a wildcard listener shows is one of the machine's own addresses.
  Listener wildcard = Listen("[::]:0", false);
  const std::string shown = ReachableHostPort(wildcard.Address());
  const auto host = base::SplitHostPort(shown);
  ASSERT_TRUE(host) << shown;
  EXPECT_EQ(host->second, std::to_string(wildcard.Port()));
  const auto ip = base::ParseIp(host->first);
  ASSERT_TRUE(ip) << shown;
  EXPECT_FALSE(ip->is_unspecified()) << shown;
}

}  // namespace
}  // namespace tavrel::httpserver

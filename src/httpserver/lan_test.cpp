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

}  // namespace
}  // namespace tavrel::httpserver

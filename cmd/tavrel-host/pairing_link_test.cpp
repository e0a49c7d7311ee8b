#include "pairing_link.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace tavrel::host {
namespace {

TEST(PairingLinkTest, AddressForDisplay) {
  const struct {
    std::string host_port, want;
  } cases[] = {
      {"192.168.1.20:7443", "192.168.1.20"},
      {"[fd00::1]:7443", "fd00::1"},
      {"[fe80::1%eth0]:7443", "fe80::1%eth0"},
      {"hub.local", "hub.local"},
      {":7443", ":7443"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayAddress(c.host_port), c.want) << c.host_port;
}

TEST(PairingLinkTest, LinkKeepsValuesAsTheyCame) {
  EXPECT_EQ(PairingLink("abc", "[fd00::1]:7443", "123-456"), "tavrel://pair?v=1&id=abc&h=[fd00::1]:7443&c=123-456");
}

TEST(PairingLinkTest, ModulesAreASquareOfBits) {
  const auto rows = QrModules(PairingLink(std::string(32, 'a'), "10.0.0.2:7443", "123-456"));
  ASSERT_GE(rows.size(), 21u);
  EXPECT_EQ((rows.size() - 17) % 4, 0u);  // a QR symbol is 17 + 4 × version wide
  for (const auto& r : rows) {
    EXPECT_EQ(r.size(), rows.size());
    EXPECT_EQ(r.find_first_not_of("01"), std::string::npos);
  }
  // The finder pattern's top row: seven dark modules, then a light one.
  EXPECT_EQ(rows[0].substr(0, 8), "11111110");
  EXPECT_THROW(QrModules(std::string(5000, 'x')), Error);
}

}  // namespace
}  // namespace tavrel::host

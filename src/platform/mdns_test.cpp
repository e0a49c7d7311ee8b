#include "platform/mdns.h"

#include <gtest/gtest.h>

namespace tavrel::platform {
namespace {

TEST(Mdns, InstanceNamesAreCutAt63BytesOnACharacterBoundary) {
  EXPECT_EQ(MdnsInstanceName("Living room"), "Living room");
  EXPECT_EQ(MdnsInstanceName(std::string(63, 'a')), std::string(63, 'a'));
  EXPECT_EQ(MdnsInstanceName(std::string(64, 'a')), std::string(63, 'a'));
  // 62 ASCII bytes, then a two-byte "ò": it would end at byte 64.
  EXPECT_EQ(MdnsInstanceName(std::string(62, 'a') + "ò"), std::string(62, 'a'));
  // 64 four-byte characters (256 bytes): 15 whole ones fit.
  std::string emoji;
  for (int i = 0; i < 64; ++i) emoji += "\xF0\x9F\x93\xB7";
  EXPECT_EQ(MdnsInstanceName(emoji), emoji.substr(0, 60));
}

}  // namespace
}  // namespace tavrel::platform

#include "webrtc/data_channel_open.h"

#include <gtest/gtest.h>

namespace tavrel::webrtc {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(DataChannelOpen, RoundTripsEveryReliabilityKind) {
  DataChannelOpen reliable;
  reliable.label = "state";
  DataChannelOpen rexmit;
  rexmit.ordered = false;
  rexmit.max_retransmits = 3;
  rexmit.label = "frames:cam:hd";
  rexmit.protocol = "p";
  DataChannelOpen timed;
  timed.max_packet_lifetime_ms = 500;
  timed.priority = 256;
  for (const auto& o : {reliable, rexmit, timed}) {
    auto parsed = ParseDataChannelOpen(SerializeDataChannelOpen(o));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, o);
  }
}

TEST(DataChannelOpen, ReadsABrowsersOpenMessage) {
  // Unordered, at most 0 retransmits, label "chat", empty protocol.
  Bytes m = {0x03, 0x81, 0x01, 0x00, 0, 0, 0, 0, 0, 4, 0, 0, 'c', 'h', 'a', 't'};
  auto o = ParseDataChannelOpen(m);
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->ordered);
  EXPECT_EQ(o->max_retransmits, 0);
  EXPECT_EQ(o->label, "chat");
}

TEST(DataChannelOpen, RefusesBrokenMessages) {
  Bytes good = {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 'a', 'b'};
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"ack", {0x02}},
      {"short fixed part", Bytes(good.begin(), good.begin() + 11)},
      {"label past end", [&] { Bytes b = good; b[9] = 9; return b; }()},
      {"protocol past end", [&] { Bytes b = good; b[11] = 2; return b; }()},
      {"unknown channel type", [&] { Bytes b = good; b[1] = 0x03; return b; }()},
      {"label not UTF-8", [&] { Bytes b = good; b[12] = 0xFF; return b; }()},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseDataChannelOpen(c.bytes)) << c.name;
  EXPECT_TRUE(ParseDataChannelOpen(good));
}

}  // namespace
}  // namespace tavrel::webrtc

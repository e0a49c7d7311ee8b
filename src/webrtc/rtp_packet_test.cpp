#include "webrtc/rtp_packet.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrel::webrtc {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(RtpPacket, WriteThenParseKeepsEveryField) {
  RtpHeader h{.payload_type = 102, .marker = true, .sequence = 65535, .timestamp = 0xDEADBEEF,
              .ssrc = 0x01020304, .abs_send_time_id = 3, .abs_send_time = 0xABCDEF};
  Bytes payload{1, 2, 3, 4, 5};
  Bytes out(RtpHeaderSize(h) + payload.size());
  ASSERT_EQ(WriteRtp(h, payload, out), out.size());
  auto v = ParseRtp(out);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->payload_type, 102);
  EXPECT_TRUE(v->marker);
  EXPECT_EQ(v->sequence, 65535);
  EXPECT_EQ(v->timestamp, 0xDEADBEEF);
  EXPECT_EQ(v->ssrc, 0x01020304u);
  EXPECT_EQ(Bytes(v->payload.begin(), v->payload.end()), payload);
  auto ext = v->Extension(3);
  ASSERT_TRUE(ext);
  EXPECT_EQ(Bytes(ext->begin(), ext->end()), (Bytes{0xAB, 0xCD, 0xEF}));
  EXPECT_FALSE(v->Extension(4));
}

TEST(RtpPacket, WithoutExtensionHeaderIsTwelveBytes) {
  RtpHeader h{.payload_type = 96, .sequence = 1, .ssrc = 9};
  EXPECT_EQ(RtpHeaderSize(h), 12u);
  h.abs_send_time_id = 15;  // not valid in the one-byte form: left out
  EXPECT_EQ(RtpHeaderSize(h), 12u);
}

TEST(RtpPacket, ParsesCsrcsPaddingAndTwoByteExtensions) {
  Bytes p = {0xA1, 0x60, 0, 7, 0, 0, 0, 1, 0, 0, 0, 2,  // V=2 P=1 CC=1 PT=96
             0, 0, 0, 9,                                // CSRC
             0xAA, 0xBB, 0xCC, 0, 2};                   // payload + 2 padding
  p[0] |= 0x10;                                         // extension follows CSRC
  p.insert(p.begin() + 16, {0x10, 0x00, 0, 1, 7, 2, 0xEE, 0xFF});
  auto v = ParseRtp(p);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->csrc_count, 1);
  EXPECT_EQ(v->payload.size(), 3u);
  EXPECT_EQ(v->payload[0], 0xAA);
  auto ext = v->Extension(7);
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->size(), 2u);
}

TEST(RtpPacket, RefusesBrokenPackets) {
  Bytes good = {0x80, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 9};
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"short header", Bytes(good.begin(), good.begin() + 11)},
      {"version 1", [&] { Bytes b = good; b[0] = 0x40; return b; }()},
      {"csrcs past end", [&] { Bytes b = good; b[0] = 0x8F; return b; }()},
      {"extension past end", [&] { Bytes b = good; b[0] = 0x90; return b; }()},
      {"padding bigger than payload", [&] { Bytes b = good; b[0] = 0xA0; b.back() = 5; return b; }()},
      {"zero padding", [&] { Bytes b = good; b[0] = 0xA0; b.back() = 0; return b; }()},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseRtp(c.bytes)) << c.name;
  EXPECT_TRUE(ParseRtp(good));
}

TEST(RtpPacket, ExtensionWalkStopsAtBrokenElements) {
  // One-byte element claiming 4 bytes inside a 4-byte block: overruns.
  Bytes p = {0x90, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0xBE, 0xDE, 0, 1, 0x13, 1, 2, 3};
  auto v = ParseRtp(p);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->Extension(1));
}

TEST(RtpPacket, DemultiplexesRtcpByPacketType) {
  EXPECT_TRUE(LooksLikeRtcp(Bytes{0x80, 200}));
  EXPECT_TRUE(LooksLikeRtcp(Bytes{0x81, 205}));
  EXPECT_FALSE(LooksLikeRtcp(Bytes{0x80, 96}));
  EXPECT_FALSE(LooksLikeRtcp(Bytes{0x80, 0xE0}));  // marker + PT 96
  EXPECT_FALSE(LooksLikeRtcp(Bytes{0x80}));
}

TEST(RtpPacket, AbsSendTimeIsSixPointEighteenSeconds) {
  EXPECT_EQ(AbsSendTime(0), 0u);
  EXPECT_EQ(AbsSendTime(1'000'000), 1u << 18);
  EXPECT_EQ(AbsSendTime(500'000), 1u << 17);
  EXPECT_EQ(AbsSendTime(64'000'000), 0u);  // wraps every 64 s
  // A Unix-epoch time in microseconds must not overflow.
  int64_t t = 1'700'000'000'000'000;
  EXPECT_EQ(AbsSendTime(t + 1'000'000), (AbsSendTime(t) + (1u << 18)) & 0xFFFFFF);
}

}  // namespace
}  // namespace tavrel::webrtc

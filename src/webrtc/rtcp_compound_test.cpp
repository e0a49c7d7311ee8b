#include "webrtc/rtcp_compound.h"

#include <gtest/gtest.h>

#include <vector>

#include "webrtc/rtcp_packet.h"
#include "webrtc/rtcp_sdes.h"

namespace tavrel::webrtc {
namespace {

using Bytes = std::vector<uint8_t>;

ReportBlock Block(uint32_t ssrc) {
  return ReportBlock{ssrc, 64, -3, 0x0001FFFF, 90, 0x12345678, 0x10000};
}

TEST(Rtcp, EveryPacketTypeRoundTripsThroughOneCompound) {
  SenderReport sr{1, 0x0102030405060708, 90000, 10, 12000, {Block(7), Block(8)}};
  ReceiverReport rr{2, {Block(9)}};
  Nack nack{3, 4, {100, 101, 105, 116, 117, 200}};
  Pli pli{3, 4};
  Fir fir{3, {{4, 9}, {5, 10}}};
  Remb remb{3, 1'500'000, {4, 5}};
  Bytes out;
  AppendSenderReport(out, sr);
  AppendReceiverReport(out, rr);
  AppendSdesCname(out, 1, "tavrel");
  AppendNack(out, nack);
  AppendPli(out, pli);
  AppendFir(out, fir);
  AppendRemb(out, remb);
  auto c = ParseRtcpCompound(out);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->sender_reports.size(), 1u);
  EXPECT_EQ(c->sender_reports[0], sr);
  EXPECT_EQ(c->receiver_reports.at(0), rr);
  EXPECT_EQ(c->nacks.at(0), nack);
  EXPECT_EQ(c->plis.at(0), pli);
  EXPECT_EQ(c->firs.at(0), fir);
  ASSERT_EQ(c->rembs.size(), 1u);
  EXPECT_EQ(c->rembs[0].ssrcs, remb.ssrcs);
  EXPECT_NEAR(static_cast<double>(c->rembs[0].bitrate_bps), 1'500'000, 8);
}

TEST(Rtcp, NackPacksNeighboursIntoTheBitmask) {
  Bytes out;
  AppendNack(out, Nack{1, 2, {65535, 0, 1, 16}});  // wraps; 16 is 17 after 65535
  ASSERT_EQ(out.size(), 4u + 8 + 8);               // 16 is 17 away: second entry
  EXPECT_EQ(out[12], 0xFF);
  EXPECT_EQ(out[13], 0xFF);
  EXPECT_EQ(out[15], 0x03);  // 0 and 1 in the mask
}

TEST(Rtcp, ParsesChromiumStyleRembBytes) {
  // REMB of 2.5 Mbit/s for one SSRC as a browser writes it.
  Bytes b = {0x8F, 206, 0, 5, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B',
             0x01, 0x12, 0x62, 0x5A, 0xAA, 0xBB, 0xCC, 0xDD};
  auto c = ParseRtcpCompound(b);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->rembs.size(), 1u);
  // exponent 4, mantissa 0x2625A = 156250 -> 2,500,000
  EXPECT_EQ(c->rembs[0].bitrate_bps, 2'500'000u);
  EXPECT_EQ(c->rembs[0].ssrcs, std::vector<uint32_t>{0xAABBCCDD});
}

TEST(Rtcp, BrokenCompoundsAreRefusedAndBadBodiesSkipped) {
  Bytes pli;
  AppendPli(pli, Pli{1, 2});
  struct Case {
    const char* name;
    Bytes bytes;
  } broken[] = {
      {"empty", {}},
      {"short header", {0x80, 201, 0}},
      {"version 0", {0x00, 201, 0, 0}},
      {"length overruns", {0x80, 201, 0, 5, 0, 0, 0, 1}},
      {"padding count zero", {0xA0, 201, 0, 1, 0, 0, 0, 0}},
      {"padding bigger than body", {0xA0, 201, 0, 1, 0, 0, 0, 9}},
      {"trailing bytes", [&] { Bytes b = pli; b.push_back(0x80); return b; }()},
  };
  for (const auto& c : broken) EXPECT_FALSE(ParseRtcpCompound(c.bytes)) << c.name;

  // A well-framed packet with a body too short for its type is skipped;
  // the rest of the compound still counts.
  Bytes mixed = {0x81, 200, 0, 1, 0, 0, 0, 1};  // SR claiming a block, 4-byte body
  mixed.insert(mixed.end(), {0x81, 205, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2});  // NACK without FCI
  mixed.insert(mixed.end(), {0x8F, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 5, 0, 0, 0});
  mixed.insert(mixed.end(), pli.begin(), pli.end());
  auto c = ParseRtcpCompound(mixed);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->sender_reports.empty());
  EXPECT_TRUE(c->nacks.empty());
  EXPECT_TRUE(c->rembs.empty());  // claims 5 SSRCs, carries none
  EXPECT_EQ(c->plis.size(), 1u);
}

TEST(Rtcp, RembWithAnImpossibleExponentIsRefused) {
  Bytes b = {0x8F, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 0, 0xFC, 0, 1};
  auto c = ParseRtcpCompound(b);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->rembs.empty());
}

TEST(Rtcp, SdesIsWordAligned) {
  for (size_t n : {0u, 1u, 2u, 5u, 6u, 300u}) {
    Bytes out;
    AppendSdesCname(out, 1, std::string(n, 'x'));
    EXPECT_EQ(out.size() % 4, 0u) << n;
    EXPECT_TRUE(ForEachRtcp(out, [](const RtcpHeader&) {})) << n;
  }
}

TEST(Rtcp, ReportBlockLossIsSignedTwentyFourBits) {
  Bytes out;
  AppendReceiverReport(out, ReceiverReport{1, {ReportBlock{2, 0, -1, 0, 0, 0, 0}, ReportBlock{3, 0, 1 << 30, 0, 0, 0, 0}}});
  auto c = ParseRtcpCompound(out);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->receiver_reports[0].blocks[0].cumulative_lost, -1);
  EXPECT_EQ(c->receiver_reports[0].blocks[1].cumulative_lost, 0x7FFFFF);  // clamped
}

}  // namespace
}  // namespace tavrel::webrtc

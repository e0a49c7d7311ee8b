#include "codec/rtp_depacketizer.h"

#include <gtest/gtest.h>

#include "codec/access_unit.h"
#include "codec/test_streams.h"

namespace tavrel::codec {
namespace {

using testing::AccessUnits;
using testing::LengthPrefixed;
using testing::Packetize;

base::Bytes B(std::initializer_list<int> v) { return base::Bytes(v.begin(), v.end()); }

struct Collector {
  std::vector<std::pair<base::Bytes, uint32_t>> aus;
  AccessUnitFn fn() {
    return [this](ByteView au, uint32_t ts) { aus.emplace_back(base::Bytes(au.begin(), au.end()), ts); };
  }
};

// Every access unit of a real encoder's stream survives packetizing and
// depacketizing unchanged (the H.264 one less its leading SEI).
TEST(RtpDepacketizerTest, RealStreamsRoundTrip) {
  for (Codec codec : {Codec::kH264, Codec::kH265}) {
    const auto stream = testing::ReadFile(std::string(TAVREL_TESTDATA) + (codec == Codec::kH264 ? "/small.h264" : "/small.h265"));
    const auto aus = AccessUnits(codec, stream);
    ASSERT_GE(aus.size(), 3u);
    std::unique_ptr<RtpDepacketizer> d;
    if (codec == Codec::kH264) d = std::make_unique<H264Depacketizer>("");
    else d = std::make_unique<H265Depacketizer>("");
    Collector got;
    uint16_t seq = 100;
    for (size_t i = 0; i < aus.size(); ++i) {
      const auto packets = Packetize(codec, aus[i], 300);
      for (size_t k = 0; k < packets.size(); ++k)
        d->Push({packets[k], k + 1 == packets.size(), seq++, uint32_t(i * 9000)}, got.fn());
    }
    ASSERT_EQ(got.aus.size(), aus.size());
    for (size_t i = 0; i < aus.size(); ++i) {
      base::Bytes expect;
      bool leading = true;
      for (ByteView u : aus[i]) {
        if (codec == Codec::kH264 && leading && (h264::Type(u[0]) == h264::kSei || h264::Type(u[0]) == h264::kAud)) continue;
        leading = false;
        AppendLengthPrefixed(expect, u);
      }
      EXPECT_EQ(got.aus[i].first, expect) << "access unit " << i;
      EXPECT_EQ(got.aus[i].second, i * 9000);
    }
  }
}

TEST(RtpDepacketizerTest, H264StapAndSpropBeforeIdr) {
  // sprop: SPS 67 42, PPS 68 ce
  H264Depacketizer d("96 packetization-mode=1;sprop-parameter-sets=Z0I=,aM4=");
  Collector got;
  d.Push({B({0x06, 1}), false, 1, 10}, got.fn());                        // leading SEI dropped
  d.Push({B({24, 0, 2, 0x65, 7, 0, 2, 0x41, 8}), true, 2, 10}, got.fn());  // STAP-A: IDR, slice
  ASSERT_EQ(got.aus.size(), 1u);
  EXPECT_EQ(got.aus[0].first, B({0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 2, 0x68, 0xce, 0, 0, 0, 2, 0x65, 7, 0, 0, 0, 2, 0x41, 8}));
}

TEST(RtpDepacketizerTest, LossAndBrokenPackets) {
  H264Depacketizer d("");
  Collector got;
  // FU-A start, then a gap in sequence numbers: the fragment is dropped.
  d.Push({B({28, 0x85, 1, 2}), false, 1, 10}, got.fn());
  d.Push({B({28, 0x45, 3}), false, 3, 10}, got.fn());
  d.Push({B({0x41, 9}), true, 4, 10}, got.fn());
  ASSERT_EQ(got.aus.size(), 1u);
  EXPECT_EQ(got.aus[0].first, B({0, 0, 0, 2, 0x41, 9}));
  // A timestamp change without a marker hands over the previous unit.
  d.Push({B({0x41, 1}), false, 5, 20}, got.fn());
  d.Push({B({0x41, 2}), true, 6, 30}, got.fn());
  ASSERT_EQ(got.aus.size(), 3u);
  EXPECT_EQ(got.aus[1].second, 20u);
  // Truncated STAP-A and FU-A headers add nothing.
  for (auto p : {B({24}), B({24, 0}), B({24, 0, 9, 1}), B({28}), B({28, 0x85}), B({25, 1}), B({})}) d.Push({p, true, 7, 40}, got.fn());
  EXPECT_EQ(got.aus.size(), 3u);
}

TEST(H265UnpackTest, AggregationAndParameterSets) {
  const auto params = B({0, 0, 0, 2, 0x40, 1, 0, 0, 0, 2, 0x42, 1, 0, 0, 0, 2, 0x44, 1});
  // One aggregation unit holding VPS, SPS, PPS and an IDR slice.
  const auto ap = B({0, 0, 0, 18, 0x60, 1, 0, 2, 0x40, 1, 0, 2, 0x42, 1, 0, 2, 0x44, 1, 0, 2, 0x26, 1});
  auto out = H265Unpack(ap, params);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, B({0, 0, 0, 2, 0x40, 1, 0, 0, 0, 2, 0x42, 1, 0, 0, 0, 2, 0x44, 1, 0, 0, 0, 2, 0x26, 1}));
  EXPECT_TRUE(IsKeyframe(Codec::kH265, *out));
  // A CRA without parameter sets gets them in front; without them it passes.
  const auto cra = B({0, 0, 0, 2, 0x2a, 1});
  out = H265Unpack(cra, params);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), params.size() + cra.size());
  EXPECT_FALSE(H265Unpack(cra, {}));
  // Malformed lengths pass unchanged.
  for (auto bad : {B({0, 0, 0, 1, 0x2a}), B({0, 0, 0, 9, 0x2a, 1}), B({0, 0, 0, 4, 0x60, 1, 0, 1})}) EXPECT_FALSE(H265Unpack(bad, params));
}

TEST(AccessUnitRepairTest, WholeAccessUnits) {
  const auto params = B({0, 0, 0, 2, 0x67, 1, 0, 0, 0, 2, 0x68, 1});
  auto out = RepairH264AccessUnit(B({0, 0, 0, 2, 0x06, 1, 0, 0, 0, 2, 0x65, 1}), params);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, B({0, 0, 0, 2, 0x67, 1, 0, 0, 0, 2, 0x68, 1, 0, 0, 0, 2, 0x65, 1}));
  EXPECT_FALSE(RepairH264AccessUnit(B({0, 0, 0, 2, 0x41, 1}), params));
  EXPECT_FALSE(RepairH264AccessUnit(B({0, 0, 0, 7, 0x41}), params));
  EXPECT_TRUE(RepairH265AccessUnit(B({0, 0, 0, 2, 0x28, 1}), params));
  EXPECT_FALSE(RepairH265AccessUnit(B({0, 0, 0, 2, 0x02, 1}), params));
}

}  // namespace
}  // namespace tavrel::codec

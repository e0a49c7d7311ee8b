#include "webrtc/h264_packetizer.h"

#include <gtest/gtest.h>

#include <vector>

#include "webrtc/h265_packetizer.h"
#include "webrtc/rtp_bytes.h"

namespace tavrel::webrtc {
namespace {

using Bytes = std::vector<uint8_t>;

struct Payload {
  Bytes bytes;
  bool last;
};

template <typename P>
std::vector<Payload> Payloads(P& packetizer, const Bytes& au) {
  std::vector<Payload> out;
  packetizer.Packetize(au, [&](std::span<const uint8_t> p, bool last) {
    out.push_back({Bytes(p.begin(), p.end()), last});
  });
  return out;
}

Bytes Unit(uint8_t header, size_t size, uint8_t fill = 0x11) {
  Bytes u(size, fill);
  u[0] = header;
  return u;
}

Bytes AnnexB(const std::vector<Bytes>& units) {
  Bytes out;
  for (const auto& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// Rebuilds the NAL units from H.264 payloads, as a receiver would.
std::vector<Bytes> DepacketizeH264(const std::vector<Payload>& payloads) {
  std::vector<Bytes> units;
  for (const auto& p : payloads) {
    uint8_t type = p.bytes[0] & 0x1F;
    if (type == 24) {
      for (size_t i = 1; i + 2 <= p.bytes.size();) {
        size_t n = Get16(&p.bytes[i]);
        units.emplace_back(p.bytes.begin() + i + 2, p.bytes.begin() + i + 2 + n);
        i += 2 + n;
      }
    } else if (type == 28) {
      if (p.bytes[1] & 0x80) units.push_back({static_cast<uint8_t>((p.bytes[0] & 0xE0) | (p.bytes[1] & 0x1F))});
      units.back().insert(units.back().end(), p.bytes.begin() + 2, p.bytes.end());
    } else {
      units.push_back(p.bytes);
    }
  }
  return units;
}

TEST(H264Packetizer, AggregatesParameterSetsAndFragmentsLargeSlices) {
  Bytes sps = Unit(0x67, 20), pps = Unit(0x68, 6), idr = Unit(0x65, 5000, 0x22);
  NalPacketizer packetizer = NewH264Packetizer();
  auto payloads = Payloads(packetizer, AnnexB({sps, pps, idr}));
  ASSERT_GE(payloads.size(), 6u);
  EXPECT_EQ(payloads[0].bytes[0] & 0x1F, 24);  // STAP-A with SPS and PPS
  EXPECT_EQ(payloads[0].bytes[0] & 0x60, 0x60);
  for (size_t i = 1; i < payloads.size(); ++i) EXPECT_EQ(payloads[i].bytes[0], 0x7C);  // FU-A, NRI 3
  for (const auto& p : payloads) EXPECT_LE(p.bytes.size(), 1200u);
  for (size_t i = 0; i + 1 < payloads.size(); ++i) EXPECT_FALSE(payloads[i].last);
  EXPECT_TRUE(payloads.back().last);
  EXPECT_EQ(payloads[1].bytes[1], 0x85);       // start bit + type 5
  EXPECT_EQ(payloads.back().bytes[1], 0x45);   // end bit + type 5
  // Balanced fragments differ by at most a byte.
  EXPECT_LE(payloads[1].bytes.size() - payloads.back().bytes.size(), 1u);
  EXPECT_EQ(DepacketizeH264(payloads), (std::vector<Bytes>{sps, pps, idr}));
}

TEST(H264Packetizer, SizesAtTheLimit) {
  NalPacketizer packetizer = NewH264Packetizer();
  struct Case {
    size_t size;
    size_t payloads;
    uint8_t first_type;
  } cases[] = {{1200, 1, 5}, {1201, 2, 28}, {2397, 2, 28}, {2398, 3, 28}, {1, 1, 5}};
  for (const auto& c : cases) {
    Bytes unit = Unit(0x65, c.size);
    auto payloads = Payloads(packetizer, AnnexB({unit}));
    ASSERT_EQ(payloads.size(), c.payloads) << c.size;
    EXPECT_EQ(payloads[0].bytes[0] & 0x1F, c.first_type) << c.size;
    EXPECT_EQ(DepacketizeH264(payloads), std::vector<Bytes>{unit}) << c.size;
  }
}

TEST(H264Packetizer, SendsAUnitAloneWhenTheNextDoesNotFitBeside) {
  NalPacketizer packetizer = NewH264Packetizer();
  Bytes a = Unit(0x06, 700), b = Unit(0x41, 700);
  auto payloads = Payloads(packetizer, AnnexB({a, b}));
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0].bytes, a);
  EXPECT_EQ(payloads[1].bytes, b);
  EXPECT_TRUE(payloads[1].last);
}

TEST(H264Packetizer, EmptyOrStartCodeLessInputGivesNothing) {
  NalPacketizer packetizer = NewH264Packetizer();
  EXPECT_TRUE(Payloads(packetizer, Bytes{}).empty());
  EXPECT_TRUE(Payloads(packetizer, Bytes{0x65, 1, 2}).empty());
  EXPECT_TRUE(Payloads(packetizer, Bytes{0, 0, 1}).empty());
}

// H.265: the payload header is two bytes; fragments carry a third.
TEST(H265Packetizer, AggregatesAndFragmentsWithTwoByteHeaders) {
  Bytes vps = Unit(0x40, 24), sps = Unit(0x42, 40), pps = Unit(0x44, 8);
  for (auto* u : {&vps, &sps, &pps}) (*u)[1] = 0x01;  // LayerId 0, TID 1
  Bytes idr = Unit(0x26, 3000, 0x33);                 // IDR_W_RADL (19)
  idr[1] = 0x01;
  NalPacketizer packetizer = NewH265Packetizer();
  auto payloads = Payloads(packetizer, AnnexB({vps, sps, pps, idr}));
  ASSERT_EQ(payloads.size(), 4u);
  EXPECT_EQ((payloads[0].bytes[0] >> 1) & 0x3F, 48);
  EXPECT_EQ(payloads[0].bytes[1], 0x01);
  // The aggregation holds each unit behind a 16-bit size.
  EXPECT_EQ(Get16(&payloads[0].bytes[2]), 24);
  Bytes first_fragment = payloads[1].bytes;
  EXPECT_EQ((first_fragment[0] >> 1) & 0x3F, 49);
  EXPECT_EQ(first_fragment[1], 0x01);
  EXPECT_EQ(first_fragment[2], 0x80 | 19);
  EXPECT_EQ(payloads[3].bytes[2], 0x40 | 19);
  size_t body = 0;
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_LE(payloads[i].bytes.size(), 1200u);
    body += payloads[i].bytes.size() - 3;
  }
  EXPECT_EQ(body, idr.size() - 2);
  EXPECT_TRUE(payloads.back().last);
}

TEST(H265Packetizer, SkipsUnitsShorterThanTheirHeader) {
  NalPacketizer packetizer = NewH265Packetizer();
  auto payloads = Payloads(packetizer, Bytes{0, 0, 1, 0x26, 0, 0, 1, 0x26, 0x01, 7});
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0].bytes, (Bytes{0x26, 0x01, 7}));
}

}  // namespace
}  // namespace tavrel::webrtc

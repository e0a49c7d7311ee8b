#include "webrtc/sctp_checksum.h"

#include <gtest/gtest.h>
#include <usrsctp.h>

#include <cstring>
#include <random>
#include <vector>

namespace tavrel::webrtc {
namespace {

// usrsctp's own table code is the reference: every length and every
// start alignment, the field itself holding junk that must not count.
TEST(SctpChecksum, EqualsUsrsctpsOwnForEveryLengthAndAlignment) {
  if (!SctpOwnChecksum()) GTEST_SKIP() << "this CPU leaves the checksum to usrsctp";
  std::mt19937 rng(116);
  const size_t lengths[] = {12, 13, 15, 16, 17, 19, 20, 23, 24, 28, 31, 64, 100, 1199, 1200, 1500, 16384};
  for (size_t length : lengths) {
    for (size_t shift = 0; shift < 8; ++shift) {
      std::vector<uint8_t> buf(length + shift);
      for (auto& b : buf) b = static_cast<uint8_t>(rng());
      std::span<const uint8_t> packet(buf.data() + shift, length);
      std::vector<uint8_t> zeroed(packet.begin(), packet.end());
      std::memset(zeroed.data() + 8, 0, 4);
      EXPECT_EQ(SctpChecksum(packet), usrsctp_crc32c(zeroed.data(), zeroed.size()))
          << "length " << length << " shift " << shift;
    }
  }
}

TEST(SctpChecksum, ASealedPacketIsIntactAndAnyFlippedBitIsNot) {
  if (!SctpOwnChecksum()) GTEST_SKIP() << "this CPU leaves the checksum to usrsctp";
  std::mt19937 rng(7);
  std::vector<uint8_t> packet(1200);
  for (auto& b : packet) b = static_cast<uint8_t>(rng());
  SealSctpPacket(packet);
  ASSERT_TRUE(SctpPacketIntact(packet));
  for (size_t at : {size_t{0}, size_t{7}, size_t{8}, size_t{11}, size_t{12}, size_t{600}, size_t{1199}}) {
    for (int bit = 0; bit < 8; ++bit) {
      std::vector<uint8_t> bad = packet;
      bad[at] ^= static_cast<uint8_t>(1 << bit);
      EXPECT_FALSE(SctpPacketIntact(bad)) << "byte " << at << " bit " << bit;
    }
  }
  // Shorter than the common header: nothing to check, so never intact.
  EXPECT_FALSE(SctpPacketIntact(std::span(packet).first(11)));
  EXPECT_FALSE(SctpPacketIntact({}));
}

}  // namespace
}  // namespace tavrel::webrtc

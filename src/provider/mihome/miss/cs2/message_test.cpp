#include "provider/mihome/miss/cs2/message.h"

#include <gtest/gtest.h>

#include "provider/mihome/miss/cs2/tcp_framer.h"

namespace tavrel::provider::mihome::miss::cs2 {
namespace {

TEST(Message, HubMessagesAreByteExact) {
  const auto hello = HelloMessage();
  EXPECT_EQ(Bytes(hello.begin(), hello.end()), (Bytes{0xF1, 0x30, 0, 0}));
  const auto ack = AckMessage(3, 0x1234);
  EXPECT_EQ(Bytes(ack.begin(), ack.end()), (Bytes{0xF1, 0xD1, 0x00, 0x06,  // ack, 6 bytes follow
                                                  0xD1, 0x03,              // channel 3
                                                  0x00, 0x01,              // one number
                                                  0x12, 0x34}));
  const Bytes body{'{', '}'};
  EXPECT_EQ(CommandMessage(7, 256, body), (Bytes{0xF1, 0xD0, 0x00, 0x0E,  // data, 14 bytes follow
                                                 0xD1, 0x00, 0x00, 0x07,  // channel 0, sequence 7
                                                 0x00, 0x00, 0x00, 0x06,  // record of 6 bytes
                                                 0x00, 0x00, 0x01, 0x00,  // command 256
                                                 '{', '}'}));
  Bytes media = MediaMessage(Bytes{1, 2}, Bytes{9});
  StampSequence(media, 0xFFFF);
  Bytes want{0xF1, 0xD0, 0x00, 0x29, 0xD1, 0x03, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x21, 1, 2};
  want.resize(12 + 32, 0);  // the header padded to 32 bytes
  want.push_back(9);
  EXPECT_EQ(media, want);
  const auto frame = TcpFrameHeader(0x0102);
  EXPECT_EQ(Bytes(frame.begin(), frame.end()), (Bytes{0x01, 0x02, 0x68, 0, 0, 0, 0, 0}));
}

TEST(Message, LooksAtCameraMessagesWithinTheirBytes) {
  EXPECT_TRUE(WellFormed(Bytes{0xF1, 0xE0, 0, 0}));
  EXPECT_FALSE(WellFormed(Bytes{0xF1, 0xE0, 0}));
  EXPECT_FALSE(WellFormed(Bytes{0xF2, 0xE0, 0, 0}));
  EXPECT_FALSE(WellFormed(Bytes{0xF1, 0xE0, 0, 1}));        // claims a byte it lacks
  EXPECT_FALSE(WellFormed(Bytes{0xF1, 0xE0, 0, 0, 0xAA}));  // carries one it does not claim
  EXPECT_FALSE(ParseData(Bytes{0xF1, 0xD0, 0, 3, 0xD1, 3, 0}));
  const Bytes two{0xF1, 0xD1, 0, 8, 0xD1, 0, 0, 9, 0, 5, 0, 6};
  const auto ack = ParseAck(two);
  ASSERT_TRUE(ack);
  ASSERT_EQ(ack->size(), 2u);  // the count says 9; two numbers are there
  EXPECT_EQ((*ack)[1], 6);
  const Bytes none{0xF1, 0xD1, 0, 6, 0xD1, 0, 0, 0, 0, 5};
  EXPECT_EQ(ParseAck(none)->size(), 0u);
}

TEST(TcpFramer, CutsFramesAndRefusesLongOnes) {
  TcpFramer f;
  const Bytes stream{0, 4, 0x68, 0, 0, 0, 0, 0, 0xF1, 0xE0, 0, 0,  // a ping
                     0, 0, 0x68, 0, 0, 0, 0, 0,                    // an empty frame
                     0, 2};                                        // half a header
  for (uint8_t b : stream) {  // a byte at a time
    auto space = f.ReadSpace(1);
    space[0] = b;
    f.Commit(1);
  }
  std::span<const uint8_t> m;
  ASSERT_EQ(f.Next(m), TcpFramer::Status::kMessage);
  EXPECT_EQ(Bytes(m.begin(), m.end()), (Bytes{0xF1, 0xE0, 0, 0}));
  ASSERT_EQ(f.Next(m), TcpFramer::Status::kMessage);
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(f.Next(m), TcpFramer::Status::kNeedMore);
  for (uint16_t length : {1201, 65535}) {
    TcpFramer g;
    const Bytes head{static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0x68, 0, 0, 0, 0, 0};
    auto space = g.ReadSpace(head.size());
    std::copy(head.begin(), head.end(), space.begin());
    g.Commit(head.size());
    EXPECT_EQ(g.Next(m), TcpFramer::Status::kTooLong);
  }
}

}  // namespace
}  // namespace tavrel::provider::mihome::miss::cs2

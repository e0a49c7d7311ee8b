#include "webrtc/nack_history.h"

#include <gtest/gtest.h>

namespace tavrel::webrtc {
namespace {

using Bytes = std::vector<uint8_t>;

KeptPacket Packet(uint16_t seq, const Bytes& payload) {
  return {.sequence = seq, .timestamp = 90u * seq, .payload_type = 96, .marker = seq % 2 == 0, .abs_send_time = 5,
          .payload = payload};
}

TEST(NackHistoryTest, RefersToSharedPayloadsAndCopiesOthers) {
  NackHistory history(8);
  auto shared = std::make_shared<const Bytes>(Bytes(100, 1));
  history.Store(Packet(7, *shared), shared);
  Bytes own(50, 2);
  history.Store(Packet(8, own), nullptr);
  own.assign(50, 3);  // the sender's buffer is reused at once

  auto kept = history.Find(7);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->payload.data(), shared->data()) << "a shared payload is not copied";
  EXPECT_EQ(kept->timestamp, 630u);
  EXPECT_FALSE(kept->marker);
  EXPECT_EQ(shared.use_count(), 2) << "the history holds the payload's owner";
  auto copied = history.Find(8);
  ASSERT_TRUE(copied);
  EXPECT_EQ(Bytes(copied->payload.begin(), copied->payload.end()), Bytes(50, 2));
  EXPECT_TRUE(copied->marker);
  EXPECT_EQ(history.bytes(), 150u);
  EXPECT_FALSE(history.Find(6));
}

TEST(NackHistoryTest, DropsTheOldestBeyondItsPacketsOrItsBytes) {
  struct Case {
    const char* name;
    size_t capacity;
    size_t max_bytes;
    uint16_t first;
    int packets;  // of 300 bytes each
    int kept;     // the newest ones
  };
  const Case cases[] = {
      {"within both", 8, 10'000, 10, 5, 5},
      {"packets", 4, 10'000, 10, 6, 4},
      {"bytes", 16, 1000, 10, 10, 3},
      {"bytes across the sequence wrap", 16, 1000, 65533, 10, 3},
      {"one packet over the bytes stays", 16, 100, 10, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NackHistory history(c.capacity, c.max_bytes);
    std::vector<std::shared_ptr<const Bytes>> owners;
    for (int i = 0; i < c.packets; ++i) {
      owners.push_back(std::make_shared<const Bytes>(Bytes(300, uint8_t(i))));
      history.Store(Packet(uint16_t(c.first + i), *owners.back()), owners.back());
    }
    for (int i = 0; i < c.packets; ++i) {
      bool kept = i >= c.packets - c.kept;
      EXPECT_EQ(history.Find(uint16_t(c.first + i)).has_value(), kept) << i;
      // What is dropped is let go: the frames it belonged to can be freed.
      EXPECT_EQ(owners[size_t(i)].use_count(), kept ? 2 : 1) << i;
    }
    EXPECT_EQ(history.bytes(), size_t(c.kept) * 300);
  }
}

TEST(NackHistoryTest, AFramesPacketsHoldItsOwnerOnceUntilTheLastOfThemLeaves) {
  NackHistory history(8);
  auto frame = std::make_shared<const Bytes>(Bytes(500, 7));
  for (uint16_t seq = 1; seq <= 5; ++seq) {
    history.Store({.sequence = seq, .payload = std::span(*frame).subspan(seq * 10u, 10)}, frame);
  }
  EXPECT_EQ(frame.use_count(), 2) << "one reference for the whole frame";
  auto next = std::make_shared<const Bytes>(Bytes(100, 8));
  for (uint16_t seq = 6; seq <= 12; ++seq) history.Store(Packet(seq, *next), next);
  // Packets 1-4 are gone; 5, the frame's last, still refers into it.
  EXPECT_FALSE(history.Find(4));
  auto kept = history.Find(5);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->payload.data(), frame->data() + 50);
  EXPECT_EQ(frame.use_count(), 2);
  EXPECT_EQ(next.use_count(), 2);
  history.Store(Packet(13, *next), next);
  EXPECT_FALSE(history.Find(5));
  EXPECT_EQ(frame.use_count(), 1) << "the frame is let go with its last packet";
}

}  // namespace
}  // namespace tavrel::webrtc

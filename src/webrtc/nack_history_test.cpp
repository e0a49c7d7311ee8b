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

}  // namespace
}  // namespace tavrel::webrtc

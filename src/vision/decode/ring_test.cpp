#include "vision/decode/ring.h"

#include <gtest/gtest.h>

#include <memory>

namespace tavrel::decode {
namespace {

TEST(RingTest, KeepsOrderAcrossWrapsAndGrowth) {
  Ring<int> r;
  int next_in = 0, next_out = 0;
  // Pushing two for every pop wraps the front around the array before each
  // growth, which must keep the order.
  for (int round = 0; round < 100; ++round) {
    r.push_back(next_in++);
    r.push_back(next_in++);
    ASSERT_EQ(r.front(), next_out);
    r.pop_front();
    next_out++;
  }
  ASSERT_EQ(r.size(), 100u);
  for (size_t i = 0; i < r.size(); ++i) ASSERT_EQ(r[i], next_out + int(i));
  EXPECT_EQ(r.back(), next_in - 1);
}

TEST(RingTest, AQueueAtItsWorkingLengthKeepsItsStorage) {
  Ring<int> r;
  for (int i = 0; i < 5; ++i) r.push_back(i);
  const size_t cap = r.capacity();
  for (int i = 0; i < 10'000; ++i) {
    r.push_back(i);
    r.pop_front();
  }
  EXPECT_EQ(r.capacity(), cap);
  r.clear();
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(r.capacity(), cap);
}

TEST(RingTest, PoppingLetsGoOfTheElement) {
  Ring<std::shared_ptr<int>> r;
  auto p = std::make_shared<int>(1);
  r.push_back(p);
  r.push_back(p);
  EXPECT_EQ(p.use_count(), 3);
  r.pop_front();
  EXPECT_EQ(p.use_count(), 2);
  Ring<std::shared_ptr<int>> other;
  other.swap(r);
  EXPECT_TRUE(r.empty());
  other.clear();
  EXPECT_EQ(p.use_count(), 1);
}

}  // namespace
}  // namespace tavrel::decode

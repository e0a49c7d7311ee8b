#include "worker/hub/bucket.h"

#include <gtest/gtest.h>

namespace tavrel::worker {
namespace {

using std::chrono::milliseconds;

TEST(Bucket, TenPassThenTheEleventhWaitsForTheNextToken) {
  Bucket login(10, std::chrono::seconds(6));
  const int64_t t0 = 1'000'000;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(login.Take(t0 + i * 100), milliseconds(0)) << i;
  EXPECT_EQ(login.Take(t0 + 999), milliseconds(6000 - 999));
}

TEST(Bucket, RefillsByWholeIntervalsUpToCapacity) {
  Bucket b(10, std::chrono::seconds(6));
  const int64_t t0 = 5'000'000;
  for (int i = 0; i < 10; ++i) b.Take(t0);
  // A part interval is not lost: 9 s later one token came, 3 s of the next.
  EXPECT_EQ(b.Take(t0 + 9'000), milliseconds(0));
  EXPECT_EQ(b.Take(t0 + 9'000), milliseconds(3'000));
  // After long quiet the bucket is full again, never more than 10.
  const int64_t later = t0 + 3'600'000;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(b.Take(later), milliseconds(0)) << i;
  EXPECT_GT(b.Take(later), milliseconds(0));
}

}  // namespace
}  // namespace tavrel::worker

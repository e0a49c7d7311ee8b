#include "vision/motion/size_gate.h"

#include <gtest/gtest.h>

#include <deque>
#include <iterator>
#include <random>
#include <set>

namespace tavrel::vision::motion {
namespace {

using namespace std::chrono_literals;

// n ordinary packets of `size` bytes, 10 ms apart from t.
void Feed(SizeGate& g, int n, int64_t size, int64_t t = 0) {
  for (int i = 0; i < n; ++i) ASSERT_FALSE(g.Observe(t + 10 * i, size));
}

TEST(SizeGate, NeedsMinSamples) {
  SizeGate g(SizeGateConfig{});
  Feed(g, 19, 1000);
  EXPECT_FALSE(g.Observe(1000, 100000));  // too few samples: ordinary, and it joins the window
  EXPECT_EQ(g.count(), 20u);
  EXPECT_FALSE(g.Observe(1000, 100000));  // median 1,000 now: the first large packet
  EXPECT_TRUE(g.Observe(1000, 100000));
}

TEST(SizeGate, OpensOnConsecutiveLargePackets) {
  SizeGate g(SizeGateConfig{});
  Feed(g, 20, 1000);
  // Median 1,000 x 2.5: 2,500 is ordinary (and joins the window), 2,501 large.
  struct Step {
    int64_t size;
    bool want;
  } steps[] = {{2500, false}, {2501, false}, {2501, true}, {9000, true}, {1000, false}, {2501, false}, {2501, true}};
  for (const Step& s : steps) EXPECT_EQ(g.Observe(500, s.size), s.want) << s.size;
  EXPECT_EQ(g.count(), 22u);  // large packets stay out of the window
}

TEST(SizeGate, OldSamplesLeaveBeforeTheMedian) {
  SizeGate g(SizeGateConfig{});
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(g.Observe(0, 100));
  // Exactly 30 s old: still in the window.
  EXPECT_FALSE(g.Observe(30'000, 1000));
  EXPECT_TRUE(g.Observe(30'000, 1000));
  // Older: gone before the median is taken, so too few samples remain.
  EXPECT_FALSE(g.Observe(30'001, 1000));
  EXPECT_EQ(g.count(), 1u);
}

TEST(SizeGate, KeepsAtMostTheLastSamples) {
  SizeGate g(SizeGateConfig{.consecutive = 1});
  for (int i = 0; i < 10000; ++i) ASSERT_FALSE(g.Observe(i, i));  // never 2.5 x the median
  EXPECT_EQ(g.count(), SizeGate::kMaxSamples);
  // One more drop leaves 5905..9999: median 7952, large above 19,880 (with
  // every sample kept the median would be 5,000).
  EXPECT_TRUE(g.Observe(10000, 19881));
  EXPECT_FALSE(g.Observe(10000, 19880));
}

TEST(SizeGate, SkipNegativeSizesAndReset) {
  SizeGate g(SizeGateConfig{.consecutive = 1});
  Feed(g, 20, 1000);
  EXPECT_FALSE(g.Observe(300, 5000, /*skip=*/true));
  EXPECT_FALSE(g.Observe(300, -1));
  EXPECT_EQ(g.count(), 20u);
  EXPECT_TRUE(g.Observe(300, 5000));
  g.Reset();
  EXPECT_EQ(g.count(), 0u);
  EXPECT_FALSE(g.Observe(300, 5000));
}

TEST(SizeGate, TimeGoingBackKeepsSamples) {
  SizeGate g(SizeGateConfig{});
  Feed(g, 20, 1000, 100'000);
  EXPECT_FALSE(g.Observe(0, 1000));
  EXPECT_EQ(g.count(), 21u);
  EXPECT_FALSE(g.Observe(INT64_MIN, 1000));
  EXPECT_FALSE(g.Observe(INT64_MAX, 1000));  // everything before is past the window
  EXPECT_EQ(g.count(), 1u);
}

// The gate as written out plainly: a queue of samples and a multiset of
// their sizes.
struct PlainGate {
  SizeGateConfig cfg = SizeGateConfig{}.WithDefaults();
  std::deque<std::pair<int64_t, int64_t>> window;
  std::multiset<int64_t> sizes;
  int run = 0;

  int64_t Median() const { return sizes.empty() ? 0 : *std::next(sizes.begin(), ptrdiff_t(sizes.size() / 2)); }

  bool Observe(int64_t t, int64_t size) {
    while (!window.empty() && (t - window.front().first > cfg.window.count() || window.size() >= 4096)) {
      sizes.erase(sizes.find(window.front().second));
      window.pop_front();
    }
    const int64_t median = Median();
    if (int(window.size()) >= cfg.min_samples && median > 0 && double(size) > double(median) * cfg.factor) {
      return ++run >= cfg.consecutive;
    }
    run = 0;
    window.emplace_back(t, size);
    sizes.insert(size);
    return false;
  }
};

TEST(SizeGate, MatchesThePlainGateThroughAFullWindowBurstsAndGaps) {
  SizeGate gate(SizeGateConfig{});
  PlainGate plain;
  std::mt19937 rng(103);
  std::uniform_int_distribution<int64_t> ordinary(1000, 1'000'000), near(-300, 300), step(1, 9);
  std::uniform_int_distribution<int> dice(0, 99), gap(0, 4999);
  int64_t t = 0;
  size_t fullest = 0;
  for (int i = 0; i < 30000; ++i) {
    const int d = dice(rng);
    t += gap(rng) == 0 ? 20'000 : step(rng);  // now and then a long gap expires much of the window
    // Bursts right at 2.5 x the median, so a median one sample off shows;
    // repeats of one size too.
    const int64_t size = d < 20 ? int64_t(2.5 * double(plain.Median())) + near(rng) : d < 25 ? 100'000 : ordinary(rng);
    ASSERT_EQ(gate.Observe(t, size), plain.Observe(t, size)) << "packet " << i;
    ASSERT_EQ(gate.count(), plain.window.size()) << "packet " << i;
    fullest = std::max(fullest, gate.count());
  }
  EXPECT_EQ(fullest, SizeGate::kMaxSamples);
}

}  // namespace
}  // namespace tavrel::vision::motion

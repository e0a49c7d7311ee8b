#include "live/mosaic_pacer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace tavrel::live {
namespace {

using namespace std::chrono_literals;

// Waits in real time (bounded) for a condition the timer thread makes true.
template <class F>
bool WaitFor(F done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

std::vector<MosaicPacket> Packets(int n, size_t payload, uint8_t tag = 0) {
  std::vector<MosaicPacket> out(n);
  for (auto& p : out) p.payload.assign(payload, tag);
  return out;
}

// A pacer on a fake clock whose writer records each packet with its time.
class MosaicPacerTest : public ::testing::Test {
 protected:
  struct Sent {
    int64_t at_ms;
    size_t bytes;
    uint8_t tag;
  };
  size_t Count() {
    std::lock_guard lock(mu);
    return sent.size();
  }
  std::vector<Sent> All() {
    std::lock_guard lock(mu);
    return sent;
  }
  // Lets the timer thread run everything due up to the current fake time:
  // a timer of our own queued now runs after the pacer's due passes.
  void Settle() {
    std::atomic<bool> ran{false};
    timers.At(clock.NowMs(), [&] { ran = true; });
    ASSERT_TRUE(WaitFor([&] { return ran.load(); }));
  }

  base::FakeClock clock;
  TimerQueue timers{clock};
  std::mutex mu;
  std::vector<Sent> sent;
  std::atomic<int> overruns{0};
  MosaicPacer pacer{timers, clock,
                    [this](const MosaicPacket& p) {
                      std::lock_guard lock(mu);
                      sent.push_back({clock.NowMs(), p.payload.size(), p.payload.empty() ? uint8_t{0} : p.payload[0]});
                    },
                    [this] { ++overruns; }};
};

TEST_F(MosaicPacerTest, BurstsStayWithinTheBucket) {
  const int64_t t0 = clock.NowMs();
  pacer.Push(Packets(20, 1188), 1000000);  // bucket 5000 bytes, 125 bytes/ms
  Settle();
  EXPECT_EQ(Count(), 4u);  // 4 x 1200 fit the full bucket
  EXPECT_EQ(pacer.queued_bytes(), 16 * 1188);
  for (int i = 0; i < 300 && Count() < 20; ++i) {
    clock.Advance(1ms);
    Settle();
  }
  const auto all = All();
  ASSERT_EQ(all.size(), 20u);
  int64_t total = 0;
  for (const auto& s : all) {
    total += static_cast<int64_t>(s.bytes) + 12;
    EXPECT_LE(total, 5000 + (s.at_ms - t0) * 125) << "at " << s.at_ms - t0 << " ms";
  }
  EXPECT_LE(all.back().at_ms - t0, 200);  // 24000 bytes at 125/ms after the first 5000
}

TEST_F(MosaicPacerTest, PacesAtLeastAt120k) {
  pacer.Push(Packets(10, 1188), 50000);
  Settle();
  ASSERT_EQ(Count(), 2u);  // the bucket's two-packet floor
  // The third packet needs 1176 more bytes: 79 ms at 120000 bits/s, 189 ms at 50000.
  clock.Advance(80ms);
  Settle();
  EXPECT_EQ(Count(), 3u);
}

TEST_F(MosaicPacerTest, ThreeSecondsBehindDropsTheQueueAndAsksAKeyframe) {
  pacer.Push(Packets(40, 1188, 1), 120000);  // 3 s at 120000 is 45000 bytes
  Settle();
  ASSERT_EQ(Count(), 2u);
  ASSERT_GT(pacer.queued_bytes(), 45000);
  pacer.Push(Packets(1, 500, 2), 120000);
  EXPECT_EQ(pacer.queued_bytes(), 500);
  ASSERT_TRUE(WaitFor([&] { return overruns.load() == 1; }));
  clock.Advance(1s);
  Settle();
  const auto all = All();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].tag, 2);
}

TEST_F(MosaicPacerTest, NothingAfterClose) {
  pacer.Push(Packets(10, 1188), 120000);
  Settle();
  ASSERT_EQ(Count(), 2u);
  pacer.Close();
  EXPECT_EQ(pacer.queued_bytes(), 0);
  pacer.Push(Packets(1, 10), 120000);
  clock.Advance(2s);
  Settle();
  EXPECT_EQ(Count(), 2u);
  EXPECT_EQ(pacer.queued_bytes(), 0);
}

}  // namespace
}  // namespace tavrel::live

#include "recording/prune.h"

#include <gtest/gtest.h>

#include "recording/manager_testing.h"
#include "recording/segment_testing.h"
#include "store/events.h"
#include "store/recording.h"
#include "store/unknown_faces.h"

namespace tavrel::recording {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;

constexpr int64_t kMin = 60'000;

class PruneTest : public testing::ManagerFixture {
 protected:
  PruneTest() { store_->SetMeta("rec_ring_bytes", std::to_string(10 * kGiB)); }

  // A one-minute segment of the camera ending ago_min minutes before now,
  // with a file.
  std::string Segment(const std::string& did, int ago_min, int64_t bytes, const std::string& quality = "hd") {
    const int64_t end = clock_.NowMs() - int64_t{ago_min} * kMin;
    const std::string rel = "Recordings/" + did + "/2026-01-01/" + std::to_string(end) + ".mp4";
    testing::WriteFile(data() / rel, {1, 2, 3});
    store::AddSegment(*store_, {.did = did, .quality = quality, .start_ms = end - kMin, .end_ms = end, .bytes = bytes,
                                .path = rel});
    return rel;
  }
  std::vector<std::string> Paths(const std::string& did) {
    std::vector<std::string> out;
    for (const auto& s : store::Segments(*store_, did, "", 0, INT64_MAX)) out.push_back(s.path);
    return out;
  }
  int Count(const std::string& kind) {
    int n = 0;
    for (const auto& e : Events()) n += e.kind == kind;
    return n;
  }
};

TEST_F(PruneTest, TheRingKeepsEachCameraWithinItsShareAndAge) {
  Settings("a", "continuous", "hd");
  Settings("b", "continuous", "hd");
  Settings("ev", "events", "hd");
  // Shares of a 10 GiB ring among three cameras: what ev uses (2 bytes)
  // comes off first, a and b split the rest (5 GiB - 1 each).
  std::vector<std::string> a;
  for (int i = 0; i < 8; ++i) a.push_back(Segment("a", 100 - i, kGiB));
  const std::string b = Segment("b", 5, 2 * kGiB);
  const std::string old = Segment("ev", 11, 1);
  const std::string young = Segment("ev", 9, 1);
  // Too old for 7 days, though within share.
  const std::string ancient = Segment("b", 8 * 24 * 60, 1);
  Manager m(MakeConfig());
  m.PruneRing();
  EXPECT_EQ(Paths("a"), std::vector<std::string>(a.begin() + 4, a.end()));
  EXPECT_EQ(Paths("b"), std::vector<std::string>{b});
  EXPECT_EQ(Paths("ev"), std::vector<std::string>{young});
  EXPECT_FALSE(std::filesystem::exists(data() / a[0]));
  EXPECT_FALSE(std::filesystem::exists(data() / old));
}

TEST_F(PruneTest, ReadersKeepTheirSegmentsAndAFullBatchOfThemEndsTheCamera) {
  Settings("a", "events", "hd");
  std::vector<std::string> a;
  for (int i = 0; i < 70; ++i) a.push_back(Segment("a", 200 - i, 1));
  Segment("b", 100, 1);  // another camera is still pruned
  Manager m(MakeConfig());
  m.Lock({a.begin(), a.begin() + 64});
  m.PruneRing();
  EXPECT_EQ(Paths("a").size(), 70u);  // the 64 oldest are read: nothing beyond them is reached
  EXPECT_TRUE(Paths("b").empty());
  m.Unlock({a.begin(), a.begin() + 63});
  m.PruneRing();
  EXPECT_EQ(Paths("a"), std::vector<std::string>{a[63]});
}

TEST_F(PruneTest, TheDiskFloor) {
  Settings("a", "continuous", "hd");
  for (int i = 0; i < 40; ++i) Segment("a", 100 - i, kGiB / 4);
  std::atomic<int64_t> free{-1};
  FreeBytes([&] { return free.load(); });
  Manager m(MakeConfig());
  m.PruneRing();  // unknown free space: nothing
  EXPECT_EQ(Paths("a").size(), 40u);
  free = 4 * kGiB;  // each removal here frees its bytes on the figure read next
  FreeBytes([&] { return free.load() + kGiB / 4 * (40 - static_cast<int64_t>(store::AllSegments(*store_).size())); });
  m.PruneRing();
  EXPECT_EQ(Paths("a").size(), 36u);
  EXPECT_EQ(Count("storage.low"), 0);
  // A figure that turns unknown mid-run stops the floor at once.
  int reads = 0;
  FreeBytes([&] { return ++reads == 1 ? 0 : -1; });
  m.PruneRing();
  EXPECT_EQ(Paths("a").size(), 16u);  // 20 went as counted, then the figure said unknown
  EXPECT_EQ(Count("storage.low"), 0);
}

TEST_F(PruneTest, NothingDeletableWritesStorageLowHourly) {
  const std::string kept = Segment("a", 100, kGiB);
  FreeBytes([] { return 3 * kGiB; });
  Manager m(MakeConfig());
  m.Lock({kept});
  Step(milliseconds(1000));  // the first wake prunes
  EXPECT_EQ(Count("storage.low"), 1);
  EXPECT_EQ(Events().back().detail, std::to_string(3 * kGiB));
  Step(minutes(30));
  EXPECT_EQ(Count("storage.low"), 1);
  Step(minutes(31));
  EXPECT_EQ(Count("storage.low"), 2);
  EXPECT_FALSE(m.Paused());
  EXPECT_EQ(Paths("a"), std::vector<std::string>{kept});
}

TEST_F(PruneTest, UnderTheHardFloorRingsPauseUntilTheFloorIsFree) {
  std::atomic<int64_t> free{kGiB - 1};
  FreeBytes([&] { return free.load(); });
  Manager m(MakeConfig());
  m.PruneRing();
  EXPECT_TRUE(m.Paused());
  EXPECT_EQ(Count("storage.low"), 1);
  free = 3 * kGiB;
  m.PruneRing();
  EXPECT_TRUE(m.Paused());
  EXPECT_EQ(Count("storage.low"), 1);  // once, not with every prune
  free = 5 * kGiB;
  m.PruneRing();
  EXPECT_FALSE(m.Paused());
}

TEST_F(PruneTest, RingPrunedNoticeClosesHourlyWindows) {
  // Events mode keeps 10 minutes: each old segment goes at the next prune.
  Segment("a", 20, 100);
  Manager m(MakeConfig());
  Step(milliseconds(1000));
  EXPECT_EQ(Count("storage.ring_pruned"), 0);
  Segment("a", 20, 20);
  Step(minutes(30));
  EXPECT_EQ(Count("storage.ring_pruned"), 0);
  Segment("a", 20, 3);
  Step(minutes(40));
  ASSERT_EQ(Count("storage.ring_pruned"), 1);
  EXPECT_EQ(Events().back().did, "a");
  EXPECT_EQ(Events().back().detail, "123");
}

TEST_F(PruneTest, ClipsExpireByAgeAndBudgetButNeverPinned) {
  store_->SetMeta("rec_events_bytes", std::to_string(kGiB));
  auto clip = [&](const std::string& id, int64_t age_days, int64_t bytes, bool pinned) {
    store::PutEvent(*store_, {.id = id, .kind = "person_any", .did = "a", .pinned = pinned});
    const int64_t end = clock_.NowMs() - age_days * kDayMs;
    const std::string path = "Events/2026-01-01/" + id;
    testing::WriteFile(data() / (path + ".mp4"), {1});
    store::PutEventClip(*store_, {.event_id = id, .did = "a", .end_ms = end, .bytes = bytes, .path = path, .pinned = pinned});
  };
  clip("old", 31, 10, false);
  clip("old-pinned", 40, 10, true);
  clip("big1", 3, kGiB / 2, false);
  clip("big2", 2, kGiB / 2, false);
  clip("big3", 1, kGiB / 2, false);
  clip("huge-pinned", 1, 5 * kGiB, true);
  Manager m(MakeConfig());
  m.PruneClips();
  auto state = [&](const std::string& id) { return store::EventClips(*store_, id)[0].state; };
  EXPECT_EQ(state("old"), "expired");
  EXPECT_EQ(state("big1"), "expired");
  EXPECT_EQ(state("big2"), "ready");
  EXPECT_EQ(state("old-pinned"), "ready");
  EXPECT_EQ(state("huge-pinned"), "ready");
  EXPECT_EQ(store::EventClips(*store_, "big1")[0].bytes, 0);
  EXPECT_FALSE(std::filesystem::exists(data() / "Events/2026-01-01/big1.mp4"));
  ASSERT_EQ(Count("storage.pruned_early"), 1);
  EXPECT_EQ(Events().back().detail, "1");
  m.PruneClips();  // expired parts are not expired again
  EXPECT_EQ(Count("storage.pruned_early"), 1);
  // The floor takes unpinned clips too, never pinned ones.
  FreeBytes([] { return kGiB * 2; });
  m.PruneRing();
  EXPECT_EQ(state("big3"), "expired");
  EXPECT_EQ(state("huge-pinned"), "ready");
}

TEST_F(PruneTest, CanPinStaysWithinThePinnedLimit) {
  store_->SetMeta("rec_pinned_bytes_limit", std::to_string(kGiB));
  store::PutEvent(*store_, {.id = "p", .did = "a", .pinned = true});
  store::PutEventClip(*store_, {.event_id = "p", .did = "a", .bytes = kGiB / 2, .path = "x", .pinned = true});
  store::PutEvent(*store_, {.id = "small", .did = "a"});
  store::PutEventClip(*store_, {.event_id = "small", .did = "a", .bytes = kGiB / 2, .path = "y"});
  store::PutEvent(*store_, {.id = "big", .did = "a"});
  store::PutEventClip(*store_, {.event_id = "big", .did = "a", .bytes = kGiB / 2 + 1, .path = "z"});
  Manager m(MakeConfig());
  EXPECT_TRUE(m.CanPin("small"));
  EXPECT_FALSE(m.CanPin("big"));
}

class DeleteRingTest : public PruneTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DeleteRingTest, DeletesTheRangeAndTheMotion) {
  const bool with_manager = GetParam();
  const std::string s1 = Segment("a", 30, 10), s2 = Segment("a", 20, 20), s3 = Segment("a", 10, 40);
  Segment("b", 10, 1);
  store::PutMotionSpan(*store_, "a", clock_.NowMs() - 25 * kMin, clock_.NowMs() - 24 * kMin);
  store::PutMotionSpan(*store_, "a", clock_.NowMs() - 5 * kMin, clock_.NowMs() - 4 * kMin);
  const int64_t from = clock_.NowMs() - 25 * kMin, to = clock_.NowMs() - 15 * kMin;
  Manager m(MakeConfig());
  m.Lock({s2});
  RingDeletion d = with_manager ? m.DeleteRing("a", from, to) : DeleteRing(*store_, data(), "a", from, to);
  EXPECT_EQ(d.deleted_segments + d.kept_segments, 1);
  EXPECT_EQ(d.kept_segments, with_manager ? 1 : 0);  // only the manager knows the reader
  EXPECT_EQ(Paths("a"), with_manager ? (std::vector<std::string>{s1, s2, s3}) : (std::vector<std::string>{s1, s3}));
  EXPECT_EQ(store::MotionSpans(*store_, "a", 0, INT64_MAX, 10).size(), 1u);
  m.Unlock({s2});
  d = with_manager ? m.DeleteRing("a", 0, 0) : DeleteRing(*store_, data(), "a", 0, 0);
  EXPECT_EQ(d.deleted_bytes, with_manager ? 70 : 50);
  EXPECT_TRUE(Paths("a").empty());
  EXPECT_EQ(Paths("b").size(), 1u);
  EXPECT_TRUE(store::MotionSpans(*store_, "a", 0, INT64_MAX, 10).empty());
  EXPECT_FALSE(std::filesystem::exists(data() / "Recordings/a"));
}

INSTANTIATE_TEST_SUITE_P(WithManager, DeleteRingTest, ::testing::Bool());

}  // namespace
}  // namespace tavrel::recording

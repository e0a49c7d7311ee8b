#include "recording/manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "recording/manager_testing.h"

namespace tavrel::recording {
namespace {

using std::chrono::milliseconds;

using ManagerTest = testing::ManagerFixture;

TEST_F(ManagerTest, NeedsAStoreAndASource) {
  for (auto change : {+[](Config& c) { c.store = nullptr; }, +[](Config& c) { c.source = nullptr; }}) {
    Config c = MakeConfig();
    change(c);
    try {
      Manager m(std::move(c));
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "recording: store and source are required");
    }
  }
}

TEST_F(ManagerTest, SyncRunsTheRingsTheSettingsAskFor) {
  Manager m(MakeConfig());
  Settings("c-off", "off", "hd");
  Settings("c-sd", "continuous", "sd");
  Settings("c-both", "continuous", "sd+hd_events");
  Settings("c-hd", "continuous", "hd");
  Settings("c-ev", "events", "sd");
  const std::vector<std::string> all = {"c-off", "c-sd", "c-both", "c-hd", "c-ev", "c-none"};
  m.Sync(all);
  const std::vector<std::string> want = {"c-both|hd", "c-both|sd", "c-ev|hd", "c-hd|hd", "c-none|hd", "c-sd|sd"};
  EXPECT_EQ(m.Recording(), want);
  m.Sync(all);  // the same list changes nothing
  EXPECT_EQ(m.Recording(), want);
  Settings("c-both", "continuous", "sd");
  m.Sync(all);
  EXPECT_EQ(m.Recording(), (std::vector<std::string>{"c-both|sd", "c-ev|hd", "c-hd|hd", "c-none|hd", "c-sd|sd"}));
  m.Sync({});
  EXPECT_TRUE(m.Recording().empty());
}

TEST_F(ManagerTest, RestartTouchesOnlyItsCamera) {
  Manager m(MakeConfig());
  m.Sync({"cam1", "cam10"});
  ASSERT_TRUE(testing::WaitUntil([&] { return camera_.Dials("hd") == 2; }));
  m.Restart("cam1");
  ASSERT_TRUE(testing::WaitUntil([&] { return camera_.Dials("hd") == 3; }));
  EXPECT_EQ(m.Recording(), (std::vector<std::string>{"cam10|hd", "cam1|hd"}));  // byte order
  EXPECT_EQ(camera_.Subscribers("hd"), 2);
}

TEST_F(ManagerTest, CloseStopsEverythingOnce) {
  Manager m(MakeConfig());
  m.Sync({"cam1"});
  m.Close();
  m.Close();
  EXPECT_EQ(camera_.Subscribers("hd"), 0);
  m.Sync({"cam1"});
  EXPECT_TRUE(m.Recording().empty());
}

// The wall clock against the monotonic one between two wakes of the loop.
TEST_F(ManagerTest, ClockJumpsAreReported) {
  Manager m(MakeConfig());
  // The wall clock must move forward for the loop to wake; a step back is
  // the monotonic clock moving further.
  auto wake = [&](int64_t wall_step_ms, int64_t mono_step_ms) {
    clock_.WaitForSleepers(1);
    const int calls = clock_.SleepCalls();
    mono_ms_ += mono_step_ms;
    clock_.Advance(milliseconds(wall_step_ms));
    clock_.WaitForSleepCall(calls + 1);
  };
  wake(1000, 1000);  // the first wake only notes the clocks
  wake(3500, 1000);
  wake(1000, 4000);
  wake(3000, 1000);  // exactly 2 s: no jump
  std::lock_guard lock(mu_);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].kind, "clock.adjusted");
  EXPECT_EQ(events_[0].detail, "2500");
  EXPECT_EQ(events_[1].detail, "-3000");
  EXPECT_EQ(store::SystemEvents(*store_, 10).size(), 2u);
}

// A loop paused for 3 s between its clock readings (a busy machine) must not
// take the pause for a clock step.
TEST_F(ManagerTest, APauseBetweenTheClockReadingsIsNoJump) {
  std::atomic<int> reads = 0;
  Config c = MakeConfig();
  c.mono = [&] {
    if (++reads == 4) {  // the pause: both clocks move on before this reading
      mono_ms_ += 3000;
      clock_.Advance(milliseconds(3000));
    }
    return milliseconds(mono_ms_.load());
  };
  Manager m(std::move(c));
  for (int wake = 0; wake < 5; ++wake) {
    clock_.WaitForSleepers(1);
    const int calls = clock_.SleepCalls();
    mono_ms_ += 1000;
    clock_.Advance(milliseconds(1000));
    clock_.WaitForSleepCall(calls + 1);
  }
  ASSERT_GE(reads.load(), 5);
  std::lock_guard lock(mu_);
  EXPECT_TRUE(events_.empty()) << events_[0].detail;
}

TEST_F(ManagerTest, RelativePathsStayInsideTheDataDirectory) {
  Manager m(MakeConfig());
  const auto data = dir_ / "data";
  EXPECT_EQ(m.Rel(data / "Recordings" / "Garden" / "x.mp4"), "Recordings/Garden/x.mp4");
  EXPECT_EQ(m.Abs("Recordings/Garden/x.mp4"), data / "Recordings" / "Garden" / "x.mp4");
  for (const auto& bad : {data, data / ".." / "x", dir_ / "elsewhere", data / "a:b", data / "Recordings" / "CON.mp4",
                          data / "lpt1"}) {
    EXPECT_FALSE(m.Rel(bad)) << bad;
  }
}

TEST_F(ManagerTest, ReaderCounts) {
  Manager m(MakeConfig());
  m.Lock({"a", "a", "b"});
  m.Unlock({"a", "b", "b"});
  EXPECT_EQ(m.Readers("a"), 1);
  EXPECT_EQ(m.Readers("b"), 0);
}

TEST_F(ManagerTest, FoldersAreMadeOwnerOnlyAndRemovedWhenEmpty) {
  Manager m(MakeConfig());
  const std::string rel = "Recordings/Garden/2026-01-01/12-00-00.mp4";
  int fd = m.Create(m.Abs(rel), O_WRONLY | O_CREAT | O_EXCL);
  ::close(fd);
  EXPECT_EQ(std::filesystem::status(m.Abs("Recordings/Garden")).permissions(), std::filesystem::perms::owner_all);
  EXPECT_THROW(m.Create(m.Abs(rel), O_WRONLY | O_CREAT | O_EXCL), Error);
  m.RemoveSegmentDirs(rel);
  EXPECT_TRUE(std::filesystem::exists(m.Abs(rel)));  // not empty
  std::filesystem::remove(m.Abs(rel));
  std::ofstream(m.Abs("Recordings/Garden/2026-01-01/.DS_Store"));
  m.RemoveSegmentDirs(rel);
  EXPECT_FALSE(std::filesystem::exists(m.Abs("Recordings/Garden")));
  EXPECT_TRUE(std::filesystem::exists(m.Abs("Recordings")));
}

TEST_F(ManagerTest, TheIndexCacheRereadsChangedFilesAndKeeps64) {
  Manager m(MakeConfig());
  testing::MemoryFile file;
  Muxer mux(file, {"H264", 2, 2, {1, 2}}, 0, 0);
  Sample one{{0, 0, 0, 1, 5}, 3000, true};
  mux.Write(1, std::span(&one, 1));
  auto write = [&](const std::filesystem::path& p, const base::Bytes& b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
  };
  const auto first = dir_ / "f0.mp4";
  write(first, file.bytes);
  EXPECT_EQ(m.FileIndex(first).samples.size(), 1u);
  mux.Write(2, std::span(&one, 1));
  write(first, file.bytes);  // grown
  EXPECT_EQ(m.FileIndex(first).samples.size(), 2u);
  std::filesystem::remove(first);
  EXPECT_THROW(m.FileIndex(first), Error);
}

TEST_F(ManagerTest, TheLoopPrunesTheRingEveryMinuteAndClipsEveryTenMinutes) {
  std::atomic<int> ring_prunes{0};  // each ring prune reads the free space once
  FreeBytes([&] {
    ++ring_prunes;
    return int64_t{-1};
  });
  auto missing = [&](const std::string& name) {
    // Reconcile, which ends clip pruning, drops rows whose file is gone.
    store::AddSegment(*store_, {.did = "c", .quality = "hd", .path = "Recordings/c/2026-01-01/" + name + ".mp4"});
  };
  Manager m(MakeConfig());
  const int at_start = ring_prunes.load();  // the first sizing read it too
  missing("a");
  Step(milliseconds(1000));  // the first wake runs both
  EXPECT_EQ(ring_prunes.load(), at_start + 1);
  EXPECT_TRUE(store::AllSegments(*store_).empty());
  missing("b");
  Step(milliseconds(1000));
  EXPECT_EQ(ring_prunes.load(), at_start + 1);
  Step(milliseconds(59000));
  EXPECT_EQ(ring_prunes.load(), at_start + 2);
  EXPECT_EQ(store::AllSegments(*store_).size(), 1u);
  Step(milliseconds(540000));
  EXPECT_TRUE(store::AllSegments(*store_).empty());
}

}  // namespace
}  // namespace tavrel::recording

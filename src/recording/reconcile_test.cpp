#include "recording/reconcile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "recording/manager_testing.h"
#include "recording/segment_testing.h"
#include "recording/names.h"
#include "recording/walk.h"
#include "store/cameras.h"
#include "store/events.h"
#include "store/recording.h"
#include "store/unknown_faces.h"

namespace tavrel::recording {
namespace {

constexpr int64_t kMinute = 60'000;

class ReconcileTest : public testing::ManagerFixture {
 protected:
  ReconcileTest() {
    store::SyncCameras(*store_, {store::Camera{.did = "cam1", .name = "Porch", .enabled = true}}, 10);
    video_ = testing::BuildSegment(2, clock_.NowMs() - 3600'000).bytes;
  }

  // A file whose modification time is age_ms before the manager's now.
  std::filesystem::path Put(const std::string& rel, const base::Bytes& bytes, int64_t age_ms = 3600'000) {
    const auto p = testing::WriteFile(data() / rel, bytes);
    const int64_t at = clock_.NowMs() - age_ms;
    const struct timespec times[2] = {{at / 1000, 0}, {at / 1000, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return p;
  }
  bool Has(const std::string& rel) { return std::filesystem::exists(std::filesystem::symlink_status(data() / rel)); }

  void Clip(const std::string& event, const std::string& path, bool pinned, bool with_event = true) {
    if (with_event) store::PutEvent(*store_, {.id = event, .kind = "person_any", .did = "cam1", .pinned = pinned});
    store::PutEventClip(*store_, {.event_id = event, .did = "cam1", .quality = "hd", .bytes = 100, .path = path,
                                  .pinned = pinned});
    Put(path + ".mp4", video_);
    Put(path + ".jpg", base::Bytes(10, 1));
  }

  base::Bytes video_;
};

TEST_F(ReconcileTest, RowsFollowTheFiles) {
  Put("Recordings/Porch/2026-01-01/11-00-00.mp4", video_);
  store::AddSegment(*store_, {.did = "cam1", .quality = "hd", .path = "Recordings/Porch/2026-01-01/11-00-00.mp4"});
  store::AddSegment(*store_, {.did = "cam1", .quality = "hd", .path = "Recordings/Porch/2026-01-01/10-00-00.mp4"});
  // Copied in by hand: indexed by its camera's folder, SD by its name.
  Put("Recordings/Porch/2026-01-01/09-00-00 SD.mp4", video_);
  // Not attributable or not video: left alone.
  Put("Recordings/Nobody/2026-01-01/09-00-00.mp4", video_);
  Put("Recordings/Porch/2026-01-01/notes.mp4", base::Bytes(100, 'x'));
  Put("Recordings/Porch/09-00-00.mp4", video_);
  std::filesystem::create_directories(dir_ / "outside/2026-01-01");
  testing::WriteFile(dir_ / "outside/2026-01-01/x.mp4", video_);
  std::filesystem::create_directory_symlink(dir_ / "outside", data() / "Recordings/Link");

  Clip("ev1", "Events/2026-01-01/10-00-00 Porch - person", false);
  store::PutEvent(*store_, {.id = "ev2", .kind = "person_any", .did = "cam1"});
  store::PutEventClip(*store_, {.event_id = "ev2", .did = "cam1", .bytes = 50, .path = "Events/2026-01-01/gone"});
  Clip("ev3", "Events/2026-01-01/10-05-00 Porch - person", false, /*with_event=*/false);

  Manager m(MakeConfig());
  m.Reconcile();
  std::map<std::string, std::string> rows;
  for (const auto& r : store::AllSegments(*store_)) rows[r.path] = r.did + "|" + r.quality;
  EXPECT_EQ(rows, (std::map<std::string, std::string>{{"Recordings/Porch/2026-01-01/09-00-00 SD.mp4", "cam1|sd"},
                                                      {"Recordings/Porch/2026-01-01/11-00-00.mp4", "cam1|hd"}}));
  auto indexed = store::Segments(*store_, "cam1", "sd", 0, INT64_MAX);
  ASSERT_EQ(indexed.size(), 1u);
  EXPECT_EQ(indexed[0].frames, 20);
  EXPECT_EQ(indexed[0].bytes, static_cast<int64_t>(video_.size()));
  EXPECT_TRUE(Has("Recordings/Porch/2026-01-01/notes.mp4"));
  EXPECT_TRUE(Has("Recordings/Nobody/2026-01-01/09-00-00.mp4"));

  auto ev2 = store::EventClips(*store_, "ev2");
  ASSERT_EQ(ev2.size(), 1u);
  EXPECT_EQ(ev2[0].state, "expired");
  EXPECT_EQ(ev2[0].bytes, 0);
  EXPECT_EQ(store::EventClips(*store_, "ev1")[0].state, "ready");
  // The clip of a deleted event goes with its files.
  EXPECT_TRUE(store::EventClips(*store_, "ev3").empty());
  EXPECT_FALSE(Has("Events/2026-01-01/10-05-00 Porch - person.mp4"));
  EXPECT_FALSE(Has("Events/2026-01-01/10-05-00 Porch - person.jpg"));
  EXPECT_TRUE(Has("Events/2026-01-01/10-00-00 Porch - person.mp4"));
}

TEST_F(ReconcileTest, StrayFilesUnderEventsGoOnlyWhenOursAndStale) {
  Put("Events/2026-01-01/a - person.mp4", video_);  // ours, an hour old, no row
  Put("Events/2026-01-01/a - person.jpg", base::Bytes(10, 1));
  Put("Events/2026-01-01/b - person.mp4", video_, 5 * kMinute);  // too young
  Put("Events/2026-01-01/holiday.mp4", base::Bytes(4000, 'v'));  // the owner's
  Put("Events/2026-01-01/c.mp4.tmp", base::Bytes(10, 1));
  Put("Events/2026-01-01/d.mp4.tmp", base::Bytes(10, 1), 9 * kMinute);
  Put("Events/notes.txt", base::Bytes(10, 1));
  Manager m(MakeConfig());
  m.Reconcile();
  EXPECT_FALSE(Has("Events/2026-01-01/a - person.mp4"));
  EXPECT_FALSE(Has("Events/2026-01-01/a - person.jpg"));
  EXPECT_TRUE(Has("Events/2026-01-01/b - person.mp4"));
  EXPECT_TRUE(Has("Events/2026-01-01/holiday.mp4"));
  EXPECT_FALSE(Has("Events/2026-01-01/c.mp4.tmp"));
  EXPECT_TRUE(Has("Events/2026-01-01/d.mp4.tmp"));
  EXPECT_TRUE(Has("Events/notes.txt"));
}

class WipeTest : public ReconcileTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WipeTest, RemovesEverythingButWhatIsKept) {
  const bool keep_pinned = GetParam();
  Put("Recordings/Porch/2026-01-01/11-00-00.mp4", video_);
  store::AddSegment(*store_, {.did = "cam1", .quality = "hd", .path = "Recordings/Porch/2026-01-01/11-00-00.mp4"});
  store::PutMotionSpan(*store_, "cam1", 1, 2);
  Clip("ev1", "Events/2026-01-01/10-00-00 Porch - person", false);
  Clip("ev2", "Events/2026-01-01/10-01-00 Porch - family", true);
  Put("Events/2026-01-01/10-02-00+0100 Porch - vehicle (2).mp4", video_);  // no row
  Put("Events/2026-01-01/analysis.bin", base::Bytes(10, 1));  // "events/" on a case-blind disk
  // A segment row that names a file outside the data directory.
  testing::WriteFile(dir_ / "victim.mp4", video_);
  store::AddSegment(*store_, {.did = "cam1", .quality = "hd", .path = "../victim.mp4"});

  Manager m(MakeConfig());
  m.Wipe(keep_pinned);
  EXPECT_TRUE(store::AllSegments(*store_).empty());
  EXPECT_FALSE(store::LastMotionSpan(*store_, "cam1").has_value());
  EXPECT_FALSE(Has("Recordings"));
  EXPECT_TRUE(store::EventClips(*store_, "ev1").empty());
  EXPECT_FALSE(Has("Events/2026-01-01/10-00-00 Porch - person.mp4"));
  EXPECT_EQ(store::EventClips(*store_, "ev2").size(), keep_pinned ? 1u : 0u);
  EXPECT_EQ(Has("Events/2026-01-01/10-01-00 Porch - family.mp4"), keep_pinned);
  EXPECT_EQ(Has("Events/2026-01-01/10-01-00 Porch - family.jpg"), keep_pinned);
  EXPECT_EQ(Has("Events/2026-01-01/10-02-00+0100 Porch - vehicle (2).mp4"), keep_pinned);
  EXPECT_TRUE(Has("Events/2026-01-01/analysis.bin"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "victim.mp4"));
}

TEST_P(WipeTest, WorksWithoutAManager) {
  const bool keep_pinned = GetParam();
  Clip("ev2", "Events/2026-01-01/10-01-00 Porch - family", true);
  Put("Recordings/Porch/2026-01-01/11-00-00.mp4", video_);
  store::AddSegment(*store_, {.did = "cam1", .quality = "hd", .path = "Recordings/Porch/2026-01-01/11-00-00.mp4"});
  Wipe(*store_, data(), keep_pinned);
  EXPECT_FALSE(Has("Recordings"));
  EXPECT_EQ(Has("Events"), keep_pinned);
  EXPECT_EQ(store::EventClips(*store_, "ev2").size(), keep_pinned ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(KeepPinned, WipeTest, ::testing::Bool());

TEST(ClipNamesTest, OnlyClipPathsMatch) {
  for (const char* yes : {"Events/2026-01-01/10-00-00 Porch - person.mp4", "Events/2026-01-01/10-00-00 Porch - person.jpg",
                          "Events/2026-10-25/02-30-00+0200 A - B - event (3).mp4", "Events/2026-01-01/10-00-00 P - x.mp4.tmp"}) {
    EXPECT_TRUE(IsClipFile(yes)) << yes;
  }
  for (const char* no : {"Events/2026-01-01/holiday.mp4", "Events/10-00-00 Porch - person.mp4",
                         "Events/2026-01-01/x/10-00-00 Porch - person.mp4", "Events/2026-01-01/10-00-00 Porch - person.txt",
                         "Recordings/2026-01-01/10-00-00 Porch - person.mp4"}) {
    EXPECT_FALSE(IsClipFile(no)) << no;
  }
}

TEST(RemoveEmptyDirsTest, DeepestFirstAndNeverThroughLinks) {
  testkit::TempDir dir;
  std::filesystem::create_directories(dir / "root/a/b/c");
  std::filesystem::create_directories(dir / "root/d");
  std::filesystem::create_directories(dir / "outside/empty");
  testing::WriteFile(dir / "root/d/keep", {1});
  std::filesystem::create_directory_symlink(dir / "outside", dir / "root/link");
  RemoveEmptyDirs(dir / "root");
  EXPECT_FALSE(std::filesystem::exists(dir / "root/a"));
  EXPECT_TRUE(std::filesystem::exists(dir / "root/d/keep"));
  EXPECT_TRUE(std::filesystem::exists(dir / "outside/empty"));
}

}  // namespace
}  // namespace tavrel::recording

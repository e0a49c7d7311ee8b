#include "analysis/cleanup.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "analysis/pictures.h"
#include "store/events.h"
#include "store/review.h"
#include "store/test_fixture.h"

namespace tavrel::analysis {
namespace {

namespace fs = std::filesystem;

// A real store (WAL) in a temporary data directory, with pictures beside
// its rows as the engine and the thumbnail route leave them.
class CleanupTest : public store::testing::StoreTest {
 protected:
  // A closed row ending at end_ms with its snapshot, face crop and both
  // cached thumbnails on disk.
  void Row(const std::string& id, int64_t end_ms, bool open = false) {
    store::Event e{
        .id = id, .kind = "person_any", .did = "101", .start_ms = end_ms - 5, .end_ms = end_ms, .open = open};
    e.snapshot = SnapshotName(e);
    store::PutEvent(*store_, e);
    for (const std::string& rel : Files(e.snapshot)) {
      fs::create_directories((DataDir() / rel).parent_path());
      std::ofstream(DataDir() / rel) << "jpeg";
    }
  }
  void Display(const std::string& id, int64_t review_end_ms, const std::vector<std::string>& members) {
    store::Review r;
    r.event.id = id;
    r.kind = "person_any";
    r.end_ms = review_end_ms;
    store::PutReview(*store_, r);
    for (const auto& m : members) store::SetMerged(*store_, m, id);
  }
  static std::vector<std::string> Files(const std::string& snapshot) {
    return {snapshot, FacePathOf(snapshot), ThumbPathOf(snapshot, "s"), ThumbPathOf(snapshot, "m")};
  }
  // How many of the row's four files are on disk.
  int FilesOf(const std::string& id, int64_t end_ms) {
    store::Event e{.id = id, .start_ms = end_ms - 5};
    int n = 0;
    for (const auto& rel : Files(SnapshotName(e))) n += fs::exists(DataDir() / rel) ? 1 : 0;
    return n;
  }
  static std::string Id(int i) { return fmt::format("evt_{:016x}", i); }
  int64_t Rows() { return Int("SELECT count(*) FROM events"); }
};

TEST_F(CleanupTest, RemovesRowsInBatchesOf500WithTheirFiles) {
  ASSERT_EQ(Text("PRAGMA journal_mode"), "wal");
  for (int i = 0; i < 1234; ++i) Row(Id(i), 1000 + i);
  // A row of the second and one of the third batch refuse deletion in turn:
  // each batch is one transaction of 500 rows, oldest end first.
  Exec(
      fmt::format("CREATE TRIGGER refuse BEFORE DELETE ON events WHEN old.id = '{}' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                  Id(700)));
  CleanupResult r = RemoveExpiredEvents(*store_, DataDir(), 1'000'000);
  EXPECT_EQ(r.removed, 500);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(Rows(), 734);
  EXPECT_EQ(FilesOf(Id(499), 1499), 0);
  EXPECT_EQ(FilesOf(Id(500), 1500), 4);  // the failed batch keeps its files

  Exec("DROP TRIGGER refuse");
  Exec(
      fmt::format("CREATE TRIGGER refuse BEFORE DELETE ON events WHEN old.id = '{}' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                  Id(1100)));
  r = RemoveExpiredEvents(*store_, DataDir(), 1'000'000);
  EXPECT_EQ(r.removed, 500);
  EXPECT_TRUE(r.error);
  EXPECT_EQ(Rows(), 234);

  Exec("DROP TRIGGER refuse");
  r = RemoveExpiredEvents(*store_, DataDir(), 1'000'000);
  EXPECT_EQ(r.removed, 234);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(Rows(), 0);
  for (int i = 0; i < 1234; i += 97) EXPECT_EQ(FilesOf(Id(i), 1000 + i), 0) << i;
  // Only the empty folders are left.
  for (const auto& entry : fs::recursive_directory_iterator(DataDir() / "events")) {
    EXPECT_TRUE(entry.is_directory()) << entry.path();
  }
}

TEST_F(CleanupTest, CountsEveryBatchInOneRun) {
  for (int i = 0; i < 1234; ++i) Row(Id(i), 1000 + i);
  const CleanupResult r = RemoveExpiredEvents(*store_, DataDir(), 1'000'000);
  EXPECT_EQ(r.removed, 1234);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(Rows(), 0);
}

TEST_F(CleanupTest, ExactlyOneBatchAndMissingFiles) {
  for (int i = 0; i < 500; ++i) Row(Id(i), 1000 + i);
  // Pictures deleted by hand are no error.
  fs::remove_all(DataDir() / "events");
  CleanupResult r = RemoveExpiredEvents(*store_, DataDir(), 1'000'000);
  EXPECT_EQ(r.removed, 500);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(Rows(), 0);
  // Nor is a row that never had a picture.
  store::PutEvent(*store_, store::Event{.id = "evt_nopicture", .kind = "vehicle", .did = "101", .end_ms = 999});
  r = RemoveExpiredEvents(*store_, DataDir(), 1'000'000);
  EXPECT_EQ(r.removed, 1);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(Rows(), 0);
}

TEST_F(CleanupTest, KeepsPinnedOpenAndRecentRowsAndStoredPathsOutsideEvents) {
  Row("evt_pinned", 100);
  store::SetEventPinned(*store_, "evt_pinned", true);
  Row("evt_open", 100, true);
  Row("evt_recent", 5000);
  Row("evt_old", 100);
  // A stored path that is not an event picture is never removed.
  std::ofstream(DataDir() / "keep.jpg") << "x";
  store::PutEvent(*store_, store::Event{.id = "evt_odd", .did = "101", .end_ms = 100, .snapshot = "../data/keep.jpg"});
  store::PutEvent(*store_, store::Event{.id = "evt_odd2", .did = "101", .end_ms = 100, .snapshot = "keep.jpg"});

  const CleanupResult r = RemoveExpiredEvents(*store_, DataDir(), 1000);
  EXPECT_EQ(r.removed, 3);
  EXPECT_EQ(Rows(), 3);
  EXPECT_EQ(FilesOf("evt_pinned", 100), 4);
  EXPECT_EQ(FilesOf("evt_open", 100), 4);
  EXPECT_EQ(FilesOf("evt_recent", 5000), 4);
  EXPECT_EQ(FilesOf("evt_old", 100), 0);
  EXPECT_TRUE(fs::exists(DataDir() / "keep.jpg"));
}

TEST_F(CleanupTest, APinnedDisplayedEventKeepsItsMembers) {
  // Kept: pinned, with old members of its own.
  Row("evt_shown", 100);
  Row("evt_shown_m1", 110);
  Row("evt_shown_m2", 120);
  Display("evt_shown", 120, {"evt_shown_m1", "evt_shown_m2"});
  store::SetEventPinned(*store_, "evt_shown", true);
  // Gone whole: unpinned, all closed, reviewed as ended before the cut-off.
  Row("evt_gone", 100);
  Row("evt_gone_m1", 110);
  Display("evt_gone", 110, {"evt_gone_m1"});
  // Kept: a member still open.
  Row("evt_live", 100);
  Row("evt_live_m1", 110, true);
  Display("evt_live", 110, {"evt_live_m1"});

  const CleanupResult r = RemoveExpiredEvents(*store_, DataDir(), 1000);
  EXPECT_EQ(r.removed, 2);
  EXPECT_FALSE(r.error);
  for (const auto& [id, end] : std::vector<std::pair<std::string, int64_t>>{
           {"evt_shown", 100}, {"evt_shown_m1", 110}, {"evt_shown_m2", 120}, {"evt_live", 100}, {"evt_live_m1", 110}}) {
    EXPECT_EQ(Int("SELECT count(*) FROM events WHERE id = ?", id), 1) << id;
    EXPECT_EQ(FilesOf(id, end), 4) << id;
  }
  EXPECT_EQ(FilesOf("evt_gone", 100), 0);
  EXPECT_EQ(FilesOf("evt_gone_m1", 110), 0);
  EXPECT_EQ(store::Members(*store_, "evt_shown").size(), 3u);

  // Unpinned, the event goes with its members.
  store::SetEventPinned(*store_, "evt_shown", false);
  EXPECT_EQ(RemoveExpiredEvents(*store_, DataDir(), 1000).removed, 3);
  EXPECT_EQ(FilesOf("evt_shown_m2", 120), 0);
}

TEST(AlertLatencyTest, NoAlertYetReportsZeroCalls) {
  AlertRecorders recorders;
  AlertLatency l = recorders.Snapshot();
  EXPECT_EQ(l.alert.calls, 0u);
  EXPECT_EQ(l.notify_call.calls, 0u);
  recorders.alert.Record(std::chrono::milliseconds(40), 1);
  l = recorders.Snapshot();
  EXPECT_EQ(l.alert.calls, 1u);
  EXPECT_EQ(l.notify_call.calls, 0u);
}

}  // namespace
}  // namespace tavrel::analysis

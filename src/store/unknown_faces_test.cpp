#include "store/unknown_faces.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/events.h"
#include "store/test_fixture.h"

namespace tavrel::store {
namespace {

using testing::StoreTest;
using Ids = std::vector<std::string>;

Ids FaceIds(const std::vector<UnknownFace>& fs) {
  Ids out;
  for (const auto& f : fs) out.push_back(f.event_id + ":" + f.cluster_id);
  return out;
}

Ids ClusterIds(const std::vector<ClusterFace>& fs) {
  Ids out;
  for (const auto& f : fs) out.push_back(f.event_id);
  return out;
}

void AddEvent(Store& s, const std::string& id, std::string snapshot = "") {
  Event e;
  e.id = id;
  e.kind = "person_unknown";
  e.did = "c1";
  e.start_ms = 5;
  e.end_ms = 9;
  e.snapshot = std::move(snapshot);
  e.updated_ms = 1;
  PutEvent(s, e);
}

TEST_F(StoreTest, UnknownFacesOfAPassAreWrittenAllOrNone) {
  PutUnknownFaces(*store_, std::vector<UnknownFace>{{"evt_1", "unk_a", "sealed-1", 1}, {"evt_2", "", "", 2}});
  EXPECT_EQ(FaceIds(UnknownFaces(*store_)), (Ids{"evt_1:unk_a", "evt_2:"}));
  // A refused row takes the rows before it back with it.
  Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON unknown_faces WHEN NEW.event_id = 'evt_bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_ANY_THROW(PutUnknownFaces(
      *store_, std::vector<UnknownFace>{{"evt_1", "unk_b", "sealed-3", 3}, {"evt_bad", "unk_b", "sealed-4", 4}}));
  EXPECT_EQ(FaceIds(UnknownFaces(*store_)), (Ids{"evt_1:unk_a", "evt_2:"}));
}

TEST_F(StoreTest, UnknownFacesKeepTheirRowsWhenAClusterIsDropped) {
  AddEvent(*store_, "evt_1", "events/1.jpg");
  AddEvent(*store_, "evt_2");
  AddEvent(*store_, "evt_3");
  PutUnknownFace(*store_, {"evt_1", "unk_a", "sealed-1", 30});
  PutUnknownFace(*store_, {"evt_2", "unk_a", "sealed-2", 20});
  PutUnknownFace(*store_, {"evt_3", "", "", 10});
  PutUnknownFace(*store_, {"evt_gone", "unk_b", "sealed-x", 40});  // no event row
  EXPECT_EQ(Text("SELECT cluster_id FROM unknown_faces WHERE event_id = 'evt_3'"), "<null>");
  EXPECT_EQ(FaceIds(UnknownFaces(*store_)), (Ids{"evt_3:", "evt_2:unk_a", "evt_1:unk_a", "evt_gone:unk_b"}));

  auto faces = ClusterFaces(*store_);
  EXPECT_EQ(ClusterIds(faces), (Ids{"evt_1", "evt_2"}));
  EXPECT_EQ(faces[0].snapshot, "events/1.jpg");
  EXPECT_EQ(faces[1].snapshot, "");
  EXPECT_EQ(faces[1].merged_into, "");
  EXPECT_EQ(faces[1].did, "c1");
  EXPECT_EQ(faces[1].start_ms, 5);
  EXPECT_EQ(faces[1].end_ms, 9);
  Exec("UPDATE events SET merged_into = 'evt_1' WHERE id = 'evt_2'");
  EXPECT_EQ(ClusterFaces(*store_)[1].merged_into, "evt_1");

  // Moved to another cluster, then the cluster dropped.
  PutUnknownFace(*store_, {"evt_2", "unk_c", "sealed-2b", 20});
  DeleteUnknownCluster(*store_, "unk_a");
  DeleteUnknownCluster(*store_, "unk_none");
  EXPECT_EQ(FaceIds(UnknownFaces(*store_)), (Ids{"evt_3:", "evt_2:unk_c", "evt_1:", "evt_gone:unk_b"}));
  EXPECT_EQ(UnknownFaces(*store_)[2].embedding, "");
  EXPECT_EQ(ClusterIds(ClusterFaces(*store_)), (Ids{"evt_2"}));

  DeleteEvent(*store_, "evt_2");
  PruneUnknownFaces(*store_, 30);  // keeps the row at the cut-off
  EXPECT_EQ(FaceIds(UnknownFaces(*store_)), (Ids{"evt_1:", "evt_gone:unk_b"}));
  PruneUnknownFaces(*store_, 0);
  EXPECT_TRUE(UnknownFaces(*store_).empty());
}

int CollectStatement(unsigned, void* seen, void* stmt, void*) {
  static_cast<std::vector<std::string>*>(seen)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
  return 0;
}

// The reload and the newest-first list read the faces in index order: no
// sort of thousands of rows of sealed embeddings.
TEST_F(StoreTest, UnknownFacesAreReadInTimeOrderWithoutASort) {
  std::vector<std::string> seen;
  store_->Run([&](Db& db) { sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, CollectStatement, &seen); });
  UnknownFaces(*store_);
  ClusterFaces(*store_);
  store_->Run([](Db& db) { sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr); });
  ASSERT_EQ(seen.size(), 2u);
  for (const std::string& sql : seen) {
    std::string plan;
    store_->Run([&](Db& db) {
      Stmt q = db.Query("EXPLAIN QUERY PLAN " + sql);
      while (q.Step()) plan += q.Text(3) + "; ";
    });
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << sql << ": " << plan;
  }
}

TEST_F(StoreTest, MotionSpansGrowAndMatchTheirEnds) {
  EXPECT_FALSE(LastMotionSpan(*store_, "c1"));
  PutMotionSpan(*store_, "c1", 100, 200);
  PutMotionSpan(*store_, "c1", 100, 150);  // an earlier end never shrinks it
  PutMotionSpan(*store_, "c1", 300, 400);
  PutMotionSpan(*store_, "c1", 500, 600);
  PutMotionSpan(*store_, "c2", 100, 900);
  EXPECT_EQ(Int("SELECT end_ms FROM motion_spans WHERE did = 'c1' AND start_ms = 100"), 200);
  std::optional<MotionSpan> last = LastMotionSpan(*store_, "c1");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->start_ms, 500);
  EXPECT_EQ(last->end_ms, 600);

  auto starts = [&](int64_t from, int64_t to, int64_t limit) {
    std::vector<int64_t> out;
    for (const auto& m : MotionSpans(*store_, "c1", from, to, limit)) out.push_back(m.start_ms);
    return out;
  };
  EXPECT_EQ(starts(200, 300, 10), (std::vector<int64_t>{100, 300}));  // ends touch
  EXPECT_EQ(starts(0, 1000, 2), (std::vector<int64_t>{100, 300}));
  EXPECT_EQ(starts(201, 299, 10), std::vector<int64_t>{});

  EXPECT_EQ(PruneMotion(*store_, 200), 0);  // ends exactly at the cut-off
  EXPECT_EQ(PruneMotion(*store_, 201), 1);
  DeleteMotion(*store_, "c1", 400, 500);  // both touch
  EXPECT_FALSE(LastMotionSpan(*store_, "c1"));
  PutMotionSpan(*store_, "c1", 1, 2);
  DeleteMotion(*store_, "", 0, 1000);
  EXPECT_EQ(Int("SELECT count(*) FROM motion_spans"), 0);
}

}  // namespace
}  // namespace tavrel::store

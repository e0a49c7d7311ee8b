#include "store/recording.h"

#include <gtest/gtest.h>

#include "store/db.h"
#include "store/events.h"
#include "store/migrate.h"
#include "store/sharing.h"
#include "store/unknown_faces.h"
#include "store/test_fixture.h"
#include "testkit/error_text.h"

namespace tavrel::store {
namespace {

using testing::StoreTest;
using testing::TempDirTest;
using testkit::ErrorText;
using Paths = std::vector<std::string>;

Segment Seg(std::string did, std::string quality, int64_t start, int64_t end, std::string path) {
  return {0, std::move(did), std::move(quality), start, end, 100, std::move(path), "h264", 1920, 1080, 50};
}

Paths SegPaths(const std::vector<Segment>& segs) {
  Paths out;
  for (const auto& s : segs) out.push_back(s.path);
  return out;
}

EventClip Clip(std::string event, int64_t part, int64_t start, int64_t end, bool pinned = false) {
  EventClip c;
  c.event_id = std::move(event);
  c.part = part;
  c.did = "c1";
  c.quality = "hd";
  c.start_ms = start;
  c.end_ms = end;
  c.bytes = 1000;
  c.path = "Events/c1/" + c.event_id + "-" + std::to_string(part);
  c.codec = "h264";
  c.fps = 12.5;
  c.pinned = pinned;
  c.created_ms = end;
  return c;
}

Paths ClipKeys(const std::vector<EventClip>& clips) {
  Paths out;
  for (const auto& c : clips) out.push_back(c.event_id + "/" + std::to_string(c.part));
  return out;
}

class RecordingTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    AddSegment(*store_, Seg("c1", "hd", 100, 200, "a"));
    AddSegment(*store_, Seg("c1", "sd", 150, 250, "b"));
    AddSegment(*store_, Seg("c1", "hd", 300, 400, "c"));
    AddSegment(*store_, Seg("c2", "hd", 50, 120, "d"));
  }
};

TEST_F(RecordingTest, SegmentRangesTouchTheirEnds) {
  struct Case {
    const char* name;
    std::vector<Segment> got;
    Paths want;
  };
  std::vector<Case> cases = {
      {"ends at from", Segments(*store_, "c1", "hd", 200, 250), {"a"}},
      {"starts at to", Segments(*store_, "c1", "", 250, 300), {"b", "c"}},
      {"both qualities", Segments(*store_, "c1", "", 0, 1000), {"a", "b", "c"}},
      {"sd only", Segments(*store_, "c1", "sd", 0, 1000), {"b"}},
      {"from leaves out end == after", SegmentsFrom(*store_, "c1", "", 200, 10), {"b", "c"}},
      {"from limited", SegmentsFrom(*store_, "c1", "hd", 0, 1), {"a"}},
      {"oldest of all", OldestSegments(*store_, "", 2), {"d", "a"}},
      {"oldest of one", OldestSegments(*store_, "c2", 5), {"d"}},
      {"all", AllSegments(*store_), {"d", "a", "b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SegPaths(c.got), c.want) << c.name;
}

// "At most limit rows" means none for 0: a pruner that counts down to 0
// must not be handed the whole ring.
TEST_F(RecordingTest, ZeroLimitReadsNoRows) {
  PutEventClip(*store_, Clip("evt_1", 1, 100, 200));
  AddSystemEvent(*store_, {0, "storage.low", "", 10, ""});
  StartView(*store_, "g1", "acc", "c1", "rtc_1", 100);
  PutMotionSpan(*store_, "c1", 100, 200);
  for (int64_t limit : {0, -1}) {
    SCOPED_TRACE(limit);
    EXPECT_TRUE(OldestSegments(*store_, "", limit).empty());
    EXPECT_TRUE(SegmentsFrom(*store_, "c1", "", 0, limit).empty());
    EXPECT_TRUE(ExpiringClips(*store_, 1000, limit).empty());
    EXPECT_TRUE(SystemEvents(*store_, limit).empty());
    EXPECT_TRUE(SystemEventsBefore(*store_, 100, 100, limit).empty());
    EXPECT_TRUE(ViewLog(*store_, {.limit = limit}).empty());
    EXPECT_TRUE(MotionSpans(*store_, "c1", 0, 1000, limit).empty());
  }
  // The same reads with a limit find the rows.
  EXPECT_EQ(OldestSegments(*store_, "", 1).size(), 1u);
  EXPECT_EQ(ExpiringClips(*store_, 1000, 1).size(), 1u);
  EXPECT_EQ(SystemEventsBefore(*store_, 100, 100, 1).size(), 1u);
  EXPECT_EQ(ViewLog(*store_, {.limit = 1}).size(), 1u);
  EXPECT_EQ(MotionSpans(*store_, "c1", 0, 1000, 1).size(), 1u);
}

TEST_F(RecordingTest, AddSegmentOfAKnownPathKeepsItsId) {
  int64_t a_id = AllSegments(*store_)[1].id;
  int64_t e_id = AddSegment(*store_, Seg("c3", "hd", 10, 20, "e"));
  // The update path answers the row's own id, not the last inserted one.
  Segment again = Seg("c1", "sd", 110, 210, "a");
  again.bytes = 555;
  EXPECT_EQ(AddSegment(*store_, again), a_id);
  EXPECT_NE(a_id, e_id);
  Segment got = Segments(*store_, "c1", "sd", 110, 110).at(0);
  EXPECT_EQ(got.id, a_id);
  EXPECT_EQ(got.bytes, 555);
  EXPECT_EQ(Int("SELECT count(*) FROM segments"), 5);

  auto usage = RingUsage(*store_);
  EXPECT_EQ(usage, (std::map<std::string, int64_t>{{"c1", 755}, {"c2", 100}, {"c3", 100}}));
  auto since = SegmentBytesSince(*store_, "c1", 110);
  ASSERT_EQ(since.size(), 2u);
  EXPECT_EQ(since["sd"].bytes, 655);
  EXPECT_EQ(since["sd"].recorded_ms, 200);
  EXPECT_EQ(since["hd"].recorded_ms, 100);
  EXPECT_TRUE(SegmentBytesSince(*store_, "c9", 0).empty());

  DeleteSegment(*store_, a_id);
  DeleteSegment(*store_, a_id);
  EXPECT_EQ(Int("SELECT count(*) FROM segments"), 4);
}

// Ring usage is kept by triggers; it always equals the sum of the rows.
TEST_F(RecordingTest, RingUsageFollowsEveryChangeOfTheSegments) {
  auto summed = [&] {
    return store_->Run([](Db& db) {
      std::map<std::string, int64_t> out;
      Stmt q = db.Query("SELECT did, sum(bytes) FROM segments GROUP BY did");
      while (q.Step()) out[q.Text(0)] = q.Int(1);
      return out;
    });
  };
  const std::vector<std::function<void()>> steps = {
      [&] { AddSegment(*store_, Seg("c9", "hd", 1, 2, "n1")); },
      [&] {
        Segment moved = Seg("c8", "hd", 1, 2, "n1");  // the same path, another camera and size
        moved.bytes = 7;
        AddSegment(*store_, moved);
      },
      [&] { DeleteSegment(*store_, AllSegments(*store_).front().id); },
      [&] { ClearRecordings(*store_, true); },
  };
  EXPECT_EQ(RingUsage(*store_), summed());
  for (size_t i = 0; i < steps.size(); ++i) {
    steps[i]();
    EXPECT_EQ(RingUsage(*store_), summed()) << "after step " << i;
  }
  EXPECT_TRUE(RingUsage(*store_).empty());
}

TEST_F(TempDirTest, RingUsageStartsFromTheSegmentsAlreadyStored) {
  std::filesystem::create_directories(DataDir());
  auto db = Db::Open(DataDir() / "tavrel.db");
  ApplyMigrations(*db, EmbeddedMigrations().first(27));  // all before the usage table
  for (int i = 0; i < 3; ++i) {
    db->Run("INSERT INTO segments (did, quality, start_ms, end_ms, bytes, path, codec) VALUES ('c1', 'hd', ?, ?, 10, ?, 'h264')",
            int64_t{i}, int64_t{i + 1}, "p" + std::to_string(i));
  }
  db.reset();
  auto store = Store::Open(DataDir());
  EXPECT_EQ(RingUsage(*store), (std::map<std::string, int64_t>{{"c1", 30}}));
}

TEST_F(StoreTest, EventClipsTakeTheEventsPinAndKeepIt) {
  Event e;
  e.id = "evt_p";
  e.kind = "person_any";
  e.did = "c1";
  e.updated_ms = 1;
  PutEvent(*store_, e);
  SetEventPinned(*store_, "evt_p", true);
  PutEventClip(*store_, Clip("evt_p", 1, 100, 200));
  PutEventClip(*store_, Clip("evt_gone", 1, 100, 300, true));
  PutEventClip(*store_, Clip("evt_gone", 2, 300, 400));
  EXPECT_TRUE(EventClips(*store_, "evt_p")[0].pinned);
  EXPECT_EQ(ClipKeys(OrphanClips(*store_)).size(), 2u);

  ExpireClip(*store_, "evt_p", 1);
  EventClip expired = EventClips(*store_, "evt_p")[0];
  EXPECT_EQ(expired.state, "expired");
  EXPECT_EQ(expired.bytes, 0);
  EventClip again = Clip("evt_p", 1, 90, 210);
  again.did = "c9";
  again.bytes = 2000;
  again.created_ms = 999;
  PutEventClip(*store_, again);
  EventClip got = EventClips(*store_, "evt_p")[0];
  EXPECT_EQ(got.state, "ready");
  EXPECT_EQ(got.bytes, 2000);
  EXPECT_EQ(got.start_ms, 90);
  EXPECT_EQ(got.did, "c1");
  EXPECT_TRUE(got.pinned);
  EXPECT_EQ(got.created_ms, 200);
  EXPECT_DOUBLE_EQ(got.fps, 12.5);

  EXPECT_EQ(ClipKeys(EventClips(*store_, "evt_gone")), (Paths{"evt_gone/1", "evt_gone/2"}));
  EXPECT_EQ(ClipKeys(AllClips(*store_)), (Paths{"evt_p/1", "evt_gone/1", "evt_gone/2"}));
  EXPECT_EQ(ClipKeys(ExpiringClips(*store_, 1000, 10)), (Paths{"evt_gone/2"}));
  ClipUsageTotals usage = ClipUsage(*store_);
  EXPECT_EQ(usage.unpinned_bytes, 1000);
  EXPECT_EQ(usage.pinned_bytes, 3000);
  ClipBytesTotal since = ClipBytesSince(*store_, 0);
  EXPECT_EQ(since.bytes, 1000);
  EXPECT_EQ(since.oldest_created_ms, 400);
  since = ClipBytesSince(*store_, 401);
  EXPECT_EQ(since.bytes, 0);
  EXPECT_EQ(since.oldest_created_ms, 0);

  SetClipsPinned(*store_, "evt_gone", false);
  EXPECT_EQ(ClipKeys(ExpiringClips(*store_, 1000, 1)), (Paths{"evt_gone/1"}));
  DeleteClipRows(*store_, "evt_gone");
  EXPECT_EQ(ClipKeys(AllClips(*store_)), (Paths{"evt_p/1"}));
}

TEST_F(StoreTest, ClipsAtCoverTheMoment) {
  PutEventClip(*store_, Clip("evt_1", 1, 100, 200));  // ends at the moment
  PutEventClip(*store_, Clip("evt_2", 1, 200, 300));  // starts at it
  for (int i = 3; i < 9; ++i) PutEventClip(*store_, Clip("evt_" + std::to_string(i), 1, 100 + i, 250));
  ExpireClip(*store_, "evt_8", 1);
  EXPECT_EQ(ClipKeys(ClipsAt(*store_, "c1", 200)), (Paths{"evt_2/1", "evt_7/1", "evt_6/1", "evt_5/1"}));
  EXPECT_TRUE(ClipsAt(*store_, "c2", 200).empty());
  EXPECT_EQ(ClipUsage(*store_).pinned_bytes, 0);
}

TEST_F(StoreTest, RecordingSettingsDefaultWithoutARow) {
  RecordingSettings r = GetRecordingSettings(*store_, "c1");
  EXPECT_EQ(r.did, "c1");
  EXPECT_EQ(r.mode, "events");
  EXPECT_EQ(r.continuous_quality, "hd");
  EXPECT_FALSE(r.audio);
  PutRecordingSettings(*store_, {"c1", "continuous", "sd+hd_events", true});
  PutRecordingSettings(*store_, {"c1", "off", "sd", true});
  r = GetRecordingSettings(*store_, "c1");
  EXPECT_EQ(r.mode, "off");
  EXPECT_EQ(r.continuous_quality, "sd");
  EXPECT_TRUE(r.audio);
  EXPECT_NE(ErrorText([&] { PutRecordingSettings(*store_, {"c1", "always", "hd", false}); }), "");
}

TEST_F(StoreTest, SystemEventsKeepTheNewestAndPageByTimeAndId) {
  for (int i = 0; i < 501; ++i) AddSystemEvent(*store_, {0, "storage.low", "", 1000 + i, ""});
  EXPECT_EQ(Int("SELECT count(*) FROM system_events"), kSystemEventsKept);
  EXPECT_EQ(Int("SELECT min(at_ms) FROM system_events"), 1001);
  // Older than every kept row: trimmed at once.
  AddSystemEvent(*store_, {0, "clock.jump", "c1", 5, "back"});
  EXPECT_EQ(Int("SELECT count(*) FROM system_events WHERE kind = 'clock.jump'"), 0);

  Exec("DELETE FROM system_events");
  AddSystemEvent(*store_, {0, "a", "c1", 10, "detail"});
  AddSystemEvent(*store_, {0, "b", "", 20, ""});
  AddSystemEvent(*store_, {0, "c", "", 20, ""});
  AddSystemEvent(*store_, {0, "d", "", 30, ""});
  std::string seen;
  auto page = SystemEventsBefore(*store_, 0, 0, 2);
  while (!page.empty()) {
    for (const auto& e : page) seen += e.kind;
    page = SystemEventsBefore(*store_, page.back().at_ms, page.back().id, 2);
  }
  EXPECT_EQ(seen, "dcba");
  auto newest = SystemEvents(*store_, 10);
  EXPECT_EQ(newest.back().did, "c1");
  EXPECT_EQ(newest.back().detail, "detail");
  EXPECT_EQ(newest.front().did, "");
  EXPECT_EQ(Text("SELECT did FROM system_events WHERE kind = 'b'"), "<null>");
}

TEST_F(RecordingTest, ClearRecordingsMayKeepPinnedClips) {
  Exec("INSERT INTO motion_spans (did, start_ms, end_ms) VALUES ('c1', 1, 2)");
  PutEventClip(*store_, Clip("evt_a", 1, 1, 2, true));
  PutEventClip(*store_, Clip("evt_b", 1, 1, 2, true));
  PutEventClip(*store_, Clip("evt_c", 1, 1, 2));
  ExpireClip(*store_, "evt_b", 1);
  ClearRecordings(*store_, true);
  EXPECT_EQ(ClipKeys(AllClips(*store_)), (Paths{"evt_a/1", "evt_b/1"}));
  EXPECT_EQ(Int("SELECT count(*) FROM segments") + Int("SELECT count(*) FROM motion_spans"), 0);
  ClearRecordings(*store_, false);
  EXPECT_TRUE(AllClips(*store_).empty());
}

}  // namespace
}  // namespace tavrel::store

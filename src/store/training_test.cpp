#include "store/training.h"

#include <gtest/gtest.h>

#include "store/events.h"
#include "store/test_fixture.h"
#include "testkit/error_text.h"

namespace tavrel::store {
namespace {

using testing::StoreTest;
using testkit::ErrorText;
using Ids = std::vector<std::string>;

EventFrame Frame(std::string id, std::string track, int64_t ts, std::string event = "evt_d") {
  return {std::move(id), std::move(event), std::move(track), ts, R"({"size":1})", {0xff, 0xd8}, 1};
}

Ids FrameIds(const std::vector<EventFrame>& fs) {
  Ids out;
  for (const auto& f : fs) out.push_back(f.id);
  return out;
}

void AddEvent(Store& s, const std::string& id) {
  Event e;
  e.id = id;
  e.kind = "person_any";
  e.did = "c1";
  e.updated_ms = 1;
  PutEvent(s, e);
}

TEST_F(StoreTest, HarvestReplacesFramesButKeepsTheNamedOnes) {
  PutHarvest(*store_, {"evt_d", "ready", "sig1", "{}", 10},
             {Frame("frm_2", "evt_t", 20), Frame("frm_1", "evt_t", 10), Frame("frm_3", "evt_a", 30)}, {});
  EXPECT_EQ(FrameIds(EventFrames(*store_, "evt_d")), (Ids{"frm_3", "frm_1", "frm_2"}));
  EXPECT_TRUE(EventFrames(*store_, "evt_d")[0].jpeg.empty());
  EventFrame one = GetEventFrame(*store_, "evt_d", "frm_1");
  EXPECT_EQ(one.jpeg, (base::Bytes{0xff, 0xd8}));
  EXPECT_EQ(one.created_ms, 10);

  // Made again: frm_1 is kept as it was, frm_2 written anew (from another
  // event's record), frm_3 dropped; a kept id of no frame does nothing.
  EventFrame moved = Frame("frm_2", "evt_t", 25, "evt_other");
  moved.created_ms = 999;
  PutHarvest(*store_, {"evt_d", "ready", "sig2", R"({"n":2})", 50}, {moved}, {"frm_1", "frm_none"});
  EXPECT_EQ(FrameIds(EventFrames(*store_, "evt_d")), (Ids{"frm_1", "frm_2"}));
  EventFrame two = GetEventFrame(*store_, "evt_d", "frm_2");
  EXPECT_EQ(two.event_id, "evt_d");
  EXPECT_EQ(two.created_ms, 50);
  EXPECT_EQ(two.ts_ms, 25);
  EXPECT_EQ(GetEventFrame(*store_, "evt_d", "frm_1").created_ms, 10);
  Harvest h = HarvestOf(*store_, "evt_d");
  EXPECT_EQ(h.sig, "sig2");
  EXPECT_EQ(h.meta, R"({"n":2})");
  EXPECT_EQ(h.created_ms, 50);

  PutHarvest(*store_, {"evt_d", "no_clip", "", "{}", 60}, {}, {});
  EXPECT_TRUE(EventFrames(*store_, "evt_d").empty());
  EXPECT_EQ(HarvestOf(*store_, "evt_d").state, "no_clip");

  PutHarvest(*store_, {"evt_e", "ready", "s", "{}", 1}, {Frame("frm_e", "evt_t", 1)}, {});
  EXPECT_EQ(ErrorText([&] { GetEventFrame(*store_, "evt_d", "frm_e"); }), "store: not found");
  EXPECT_EQ(ErrorText([&] { HarvestOf(*store_, "evt_none"); }), "store: not found");
}

TEST_F(StoreTest, HarvestLeavesTheOldOneWhenAStepFails) {
  PutHarvest(*store_, {"evt_d", "ready", "sig1", "{}", 10}, {Frame("frm_1", "evt_t", 10)}, {});
  Exec("CREATE TRIGGER no_harvest BEFORE UPDATE ON event_harvests BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_EQ(ErrorText([&] { PutHarvest(*store_, {"evt_d", "ready", "sig2", "{}", 20}, {}, {}); }), "disk full");
  EXPECT_EQ(FrameIds(EventFrames(*store_, "evt_d")), (Ids{"frm_1"}));
  EXPECT_EQ(HarvestOf(*store_, "evt_d").sig, "sig1");
}

TEST_F(StoreTest, PruneHarvestsWorksInBatchesAndAsksWhatToKeep) {
  store_->Tx([](Db& db) {
    for (int i = 0; i < 250; ++i) {
      std::string ev = "evt_" + std::to_string(i);
      db.Run("INSERT INTO event_harvests (event_id, state, sig, created_ms) VALUES (?, 'ready', '', 5)", ev);
      db.Run(
          "INSERT INTO event_frames (frame_id, event_id, track_id, ts_ms, meta, jpeg, created_ms) "
          "VALUES (?, ?, 't', 1, '{}', x'00', 5)",
          "frm_" + std::to_string(i), ev);
    }
  });
  PutHarvest(*store_, {"evt_new", "ready", "", "{}", 100}, {Frame("frm_new", "t", 1)}, {});
  PutHarvest(*store_, {"evt_keep", "ready", "", "{}", 5}, {Frame("frm_k1", "t", 1), Frame("frm_k2", "t", 2)}, {});
  std::vector<std::string> asked;
  // The keep function may read the store while pruning runs.
  KeepFrames keep = [&](const std::string& event_id) -> Ids {
    asked.push_back(event_id);
    (void)EventFrames(*store_, event_id);
    if (event_id == "evt_keep") return {"frm_k2"};
    if (event_id == "evt_0") return {"frm_new"};  // another event's frame: no effect there
    return {};
  };
  int64_t first = PruneHarvests(*store_, 10, keep);
  int64_t second = PruneHarvests(*store_, 10, keep);
  EXPECT_EQ(first, kHarvestPruneBatch);
  EXPECT_EQ(first + second, 251);
  EXPECT_EQ(asked.size(), 251u);
  EXPECT_EQ(PruneHarvests(*store_, 10, keep), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM event_harvests"), 1);
  EXPECT_EQ(Text("SELECT group_concat(frame_id) FROM (SELECT frame_id FROM event_frames ORDER BY frame_id)"),
            "frm_k2,frm_new");
}

TEST_F(StoreTest, ViewPriorsAreReplacedWholeAndGoWithTheirCamera) {
  PutViewPrior(*store_, "c1", R"({"a":1})", 1);
  PutViewPrior(*store_, "c1", R"({"a":2})", 2);
  PutViewPrior(*store_, "c2", "{}", 3);
  EXPECT_EQ(ViewPriors(*store_), (std::map<std::string, std::string>{{"c1", R"({"a":2})"}, {"c2", "{}"}}));
  EXPECT_EQ(Int("SELECT updated_ms FROM view_priors WHERE did = 'c1'"), 2);
  Exec("INSERT INTO cameras (did, name, model, region, updated_at) VALUES ('c1', 'n', 'm', 'de', 0)");
  Exec("DELETE FROM cameras WHERE did = 'c1'");
  EXPECT_EQ(ViewPriors(*store_).size(), 1u);
}

TEST_F(StoreTest, TrackPathsNeedTheirEvent) {
  TrackPath p{"evt_1", "c1", UINT64_MAX - 1, "person", "", "[[1,2]]", 30, 31};
  const Sentinel* sentinel = nullptr;
  EXPECT_EQ(ErrorText([&] { PutTrackPath(*store_, p); }, &sentinel), "store: not found");
  EXPECT_EQ(sentinel, &kErrNotFound);
  EXPECT_EQ(Int("SELECT count(*) FROM event_tracks"), 0);

  AddEvent(*store_, "evt_1");
  AddEvent(*store_, "evt_2");
  PutTrackPath(*store_, p);
  EXPECT_LT(Int("SELECT track_id FROM event_tracks"), 0);
  TrackPath again{"evt_1", "c9", 7, "person", "per_1", "[[3,4]]", 10, 40};
  PutTrackPath(*store_, again);
  PutTrackPath(*store_, {"evt_2", "c2", 1, "car", "", "[]", 20, 20});

  auto paths = TrackPaths(*store_, {"evt_2", "evt_1", "evt_none"});
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0].event_id, "evt_1");
  EXPECT_EQ(paths[0].did, "c1");
  EXPECT_EQ(paths[0].track_id, UINT64_MAX - 1);
  EXPECT_EQ(paths[0].person_id, "per_1");
  EXPECT_EQ(paths[0].points, "[[3,4]]");
  EXPECT_EQ(paths[1].person_id, "");
  EXPECT_TRUE(TrackPaths(*store_, {}).empty());

  DeleteEvent(*store_, "evt_1");
  EXPECT_EQ(TrackPaths(*store_, {"evt_1"}).size(), 0u);
}

}  // namespace
}  // namespace tavrel::store

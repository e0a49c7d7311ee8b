#include "store/track_labels.h"

#include <gtest/gtest.h>

#include "store/events.h"
#include "store/test_fixture.h"
#include "store/test_rows.h"

namespace tavrel::store {
namespace {

using testing::StoreTest;
using testing::ThrowsNotFound;
using Strings = std::vector<std::string>;

TrackLabel Tag(std::string track, int64_t at, std::string person = "per_1") {
  TrackLabel l;
  l.track_id = std::move(track);
  l.event_id = "evt_shown";
  l.did = "c1";
  l.track = 7;
  l.start_ms = 1;
  l.end_ms = 2;
  l.verdict = person.empty() ? "unknown" : "person";
  l.person_id = std::move(person);
  l.was_kind = "person_any";
  l.by_device = "owner";
  l.at_ms = at;
  return l;
}

Strings Tracks(const std::vector<TrackLabel>& ls) { return testing::Keys(ls, &TrackLabel::track_id); }

TEST_F(StoreTest, RetagKeepsWhatRecognitionFirstDecided) {
  TrackLabel first = Tag("evt_t", 10);
  first.was_person_id = "p1";
  first.was_by = "face";
  first.track = UINT64_MAX;
  first.sample_ids = {"s1"};
  PutTrackLabel(*store_, first);
  EXPECT_EQ(Text("SELECT frame_ids FROM track_labels"), "");
  EXPECT_EQ(GetTrackLabel(*store_, "evt_t").frame_ids, std::nullopt);

  TrackLabel again = Tag("evt_t", 20, "");
  again.verdict = "not_a_person";
  again.did = "c2";
  again.track = 1;
  again.was_person_id = "p2";
  again.was_kind = "person_known";
  again.event_id = "evt_other";
  again.correction = true;
  again.frame_ids = Strings{};
  again.pending = true;
  PutTrackLabel(*store_, again);

  TrackLabel got = GetTrackLabel(*store_, "evt_t");
  EXPECT_EQ(got.verdict, "not_a_person");
  EXPECT_EQ(got.was_person_id, "p1");
  EXPECT_EQ(got.was_kind, "person_any");
  EXPECT_EQ(got.was_by, "face");
  EXPECT_EQ(got.did, "c1");
  EXPECT_EQ(got.track, UINT64_MAX);
  EXPECT_EQ(got.event_id, "evt_other");
  EXPECT_EQ(got.person_id, "");
  EXPECT_TRUE(got.correction);
  EXPECT_TRUE(got.sample_ids.empty());
  EXPECT_EQ(got.frame_ids, Strings{});
  EXPECT_TRUE(got.pending);
  EXPECT_EQ(got.at_ms, 20);
  EXPECT_EQ(Text("SELECT frame_ids FROM track_labels"), "[]");
  EXPECT_EQ(Text("SELECT person_id FROM track_labels"), "<null>");

  DeleteTrackLabel(*store_, "evt_t");
  DeleteTrackLabel(*store_, "evt_t");
  EXPECT_TRUE(ThrowsNotFound([&] { GetTrackLabel(*store_, "evt_t"); }));
}

TEST_F(StoreTest, LabelSamplesLandOnlyOnTheTagTheyWereMadeFor) {
  TrackLabel l = Tag("evt_t", 10);
  l.pending = true;
  PutTrackLabel(*store_, l);
  PutTrackLabel(*store_, Tag("evt_done", 5));
  EXPECT_EQ(Tracks(PendingLabels(*store_, 10)), Strings{"evt_t"});

  EXPECT_FALSE(SetLabelSamples(*store_, "evt_t", 9, {"s_old"}, std::nullopt));  // an older tag
  EXPECT_FALSE(SetLabelSamples(*store_, "evt_done", 5, {"s"}, std::nullopt));   // not pending
  EXPECT_FALSE(SetLabelSamples(*store_, "evt_none", 10, {"s"}, std::nullopt));
  EXPECT_TRUE(SetLabelSamples(*store_, "evt_t", 10, {"s1", "s2"}, Strings{"frm_1"}));
  EXPECT_FALSE(SetLabelSamples(*store_, "evt_t", 10, {"s3"}, std::nullopt));  // done already

  TrackLabel got = GetTrackLabel(*store_, "evt_t");
  EXPECT_EQ(got.sample_ids, (Strings{"s1", "s2"}));
  EXPECT_EQ(got.frame_ids, Strings{"frm_1"});
  EXPECT_FALSE(got.pending);
  EXPECT_TRUE(PendingLabels(*store_, 10).empty());
}

TEST_F(StoreTest, TrackLabelListings) {
  PutTrackLabel(*store_, Tag("evt_b", 20, "per_1"));
  PutTrackLabel(*store_, Tag("evt_a", 20, "per_2"));
  PutTrackLabel(*store_, Tag("evt_c", 30, "per_1"));
  PutTrackLabel(*store_, Tag("evt_d", 40, ""));
  TrackLabel other = Tag("evt_e", 50, "per_3");
  other.did = "c2";
  PutTrackLabel(*store_, other);

  EXPECT_EQ(Tracks(ListTrackLabels(*store_, "", "", 0, 0)), (Strings{"evt_a", "evt_b", "evt_c", "evt_d", "evt_e"}));
  EXPECT_EQ(Tracks(ListTrackLabels(*store_, "c1", "per_1", 20, 0)), Strings{"evt_c"});  // since is exclusive
  EXPECT_EQ(Tracks(ListTrackLabels(*store_, "c2", "", 0, 0)), Strings{"evt_e"});
  EXPECT_EQ(Tracks(ListTrackLabels(*store_, "", "", 0, 2)), (Strings{"evt_a", "evt_b"}));
  EXPECT_EQ(RecentlyTaggedPeople(*store_, 10), (Strings{"per_3", "per_1", "per_2"}));
  EXPECT_EQ(RecentlyTaggedPeople(*store_, 1), Strings{"per_3"});

  auto byTrack = TrackLabels(*store_, {"evt_a", "evt_none", "evt_e"});
  ASSERT_EQ(byTrack.size(), 2u);
  EXPECT_EQ(byTrack.at("evt_e").did, "c2");
  EXPECT_TRUE(TrackLabels(*store_, {}).empty());

  store_->Run([](Db& db) {
    db.Run(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
        "INSERT INTO track_labels (track_id, event_id, did, track, start_ms, end_ms, verdict, was_kind, by_device, "
        "at_ms) SELECT 'evt_n' || i, 'e', 'c3', i, 0, 0, 'unknown', 'person_any', 'owner', i FROM n");
  });
  EXPECT_EQ(ListTrackLabels(*store_, "c3", "", 0, -1).size(), 500u);
}

TEST_F(StoreTest, BrokenLabelListsFailTheRead) {
  PutTrackLabel(*store_, Tag("evt_a", 1));
  PutTrackLabel(*store_, Tag("evt_b", 2));
  for (const char* column : {"sample_ids", "frame_ids"}) {
    SCOPED_TRACE(column);
    Exec(std::string("UPDATE track_labels SET ") + column + " = '[\"x\", 2]' WHERE track_id = 'evt_a'");
    EXPECT_THROW(GetTrackLabel(*store_, "evt_a"), Error);
    EXPECT_THROW(TrackLabels(*store_, {"evt_a", "evt_b"}), Error);
    EXPECT_THROW(ListTrackLabels(*store_, "", "", 0, 0), Error);
    Exec(std::string("UPDATE track_labels SET ") + column + " = 'null' WHERE track_id = 'evt_a'");
    EXPECT_NO_THROW(GetTrackLabel(*store_, "evt_a"));
  }
  EXPECT_EQ(GetTrackLabel(*store_, "evt_a").frame_ids, Strings{});  // null is a present, empty list
}

TEST_F(StoreTest, LabelsGoWithTheirEventAndUnknownFacesCanBeForgotten) {
  Event e;
  e.id = "evt_t";
  e.kind = "person_any";
  e.did = "c1";
  PutEvent(*store_, e);
  PutTrackLabel(*store_, Tag("evt_t", 1));
  Exec("INSERT INTO unknown_faces (event_id, at_ms) VALUES ('evt_t', 1)");
  ForgetUnknownFace(*store_, "evt_t");
  ForgetUnknownFace(*store_, "evt_t");
  EXPECT_EQ(Int("SELECT count(*) FROM unknown_faces"), 0);
  DeleteEvent(*store_, "evt_t");
  EXPECT_EQ(Int("SELECT count(*) FROM track_labels"), 0);
}

TEST_F(StoreTest, NoLabelTableReadsAsNoLabels) {
  Exec("DROP TABLE track_labels");
  EXPECT_TRUE(ThrowsNotFound([&] { GetTrackLabel(*store_, "evt_t"); }));
  EXPECT_TRUE(RecentlyTaggedPeople(*store_, 10).empty());
  EXPECT_TRUE(PendingLabels(*store_, 10).empty());
  EXPECT_TRUE(ListTrackLabels(*store_, "", "", 0, 0).empty());
  EXPECT_TRUE(TrackLabels(*store_, {"evt_t"}).empty());
  EXPECT_NO_THROW(ForgetPersonLabels(*store_, "per_1"));
  EXPECT_THROW(PutTrackLabel(*store_, Tag("evt_t", 1)), Error);
  EXPECT_THROW(SetLabelSamples(*store_, "evt_t", 1, {}, std::nullopt), Error);
  EXPECT_THROW(DeleteTrackLabel(*store_, "evt_t"), Error);
}

}  // namespace
}  // namespace tavrel::store

#include "worker/review/labelled_rows.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "store/review.h"
#include "store/test_fixture.h"
#include "store/training.h"
#include "worker/cameras/track_paths.h"

namespace tavrel::worker {
namespace {

using Strings = std::vector<std::string>;

class LabelledRowsTest : public store::testing::StoreTest {
 protected:
  store::Event Row(const std::string& id, const std::string& kind, const std::string& person = "",
                   Strings groups = {}) {
    store::Event e;
    e.id = id;
    e.kind = kind;
    e.did = "c1";
    e.start_ms = 1000;
    e.end_ms = 2000;
    e.person_id = person;
    e.group_ids = std::move(groups);
    store::PutEvent(*store_, e);
    return e;
  }
  void Tag(const std::string& id, const std::string& verdict, const std::string& person = "") {
    store::PutTrackLabel(*store_,
                         {.track_id = id, .event_id = id, .did = "c1", .verdict = verdict, .person_id = person});
  }
  GroupsOf groups_ = [](const std::string& person) { return Strings{"grp_of_" + person}; };
};

TEST_F(LabelledRowsTest, WithoutTagsTheVeryRowsComeBack) {
  std::vector<store::Event> rows = {Row("evt_a", "person_known", "per_a", {"grp_1"}), Row("evt_b", "vehicle")};
  const store::Event* data = rows.data();
  TaggedRows out = LabelledRows(*store_, std::move(rows), groups_);
  EXPECT_EQ(out.rows.data(), data);  // moved, not copied
  EXPECT_TRUE(out.tags.empty());
  EXPECT_EQ(out.rows[0].person_id, "per_a");
  EXPECT_EQ(out.rows[0].group_ids, Strings{"grp_1"});
}

TEST_F(LabelledRowsTest, TagsRewritePersonRowsOnlyAndLeaveTheCallersRows) {
  const std::vector<store::Event> given = {
      Row("evt_p", "person_any"),
      Row("evt_u", "person_known", "per_x", {"grp_x"}),
      Row("evt_n", "person_unknown", "", {"grp_y"}),
      Row("evt_v", "vehicle", "", {"grp_v"}),
      Row("evt_plain", "person_any"),
  };
  Tag("evt_p", "person", "per_a");
  Tag("evt_u", "unknown");
  Tag("evt_n", "not_a_person");
  Tag("evt_v", "person", "per_b");  // never looked up: not a person row
  TaggedRows out = LabelledRows(*store_, given, groups_);
  EXPECT_EQ(given[0].kind, "person_any");
  EXPECT_EQ(given[1].person_id, "per_x");

  struct Want {
    std::string kind, person;
    Strings groups;
  } want[] = {
      {"person_known", "per_a", {"grp_of_per_a"}},
      {"person_unknown", "", {}},
      {"person_unknown", "", {}},  // not a person: the kind stays
      {"vehicle", "", {"grp_v"}},
      {"person_any", "", {}},
  };
  ASSERT_EQ(out.rows.size(), 5u);
  for (size_t i = 0; i < out.rows.size(); ++i) {
    SCOPED_TRACE(out.rows[i].id);
    EXPECT_EQ(out.rows[i].kind, want[i].kind);
    EXPECT_EQ(out.rows[i].person_id, want[i].person);
    EXPECT_EQ(out.rows[i].group_ids, want[i].groups);
  }
  EXPECT_EQ(out.tags.size(), 3u);
  EXPECT_EQ(out.tags.count("evt_v"), 0u);
  EXPECT_EQ(out.tags.at("evt_n").verdict, "not_a_person");
}

TEST_F(LabelledRowsTest, WithoutTheGalleryATaggedPersonHasNoGroups) {
  store::Event row = Row("evt_p", "person_any", "", {"grp_old"});
  Tag("evt_p", "person", "per_a");
  TaggedRows out = LabelledRows(*store_, {row}, {});
  EXPECT_EQ(out.rows[0].person_id, "per_a");
  EXPECT_TRUE(out.rows[0].group_ids.empty());
}

TEST_F(LabelledRowsTest, UnreadableTagsLeaveTheRowsAsRecognitionLeftThem) {
  store::Event row = Row("evt_p", "person_any");
  Tag("evt_p", "person", "per_a");
  Exec("UPDATE track_labels SET sample_ids = '{bad'");
  TaggedRows out = LabelledRows(*store_, {row}, groups_);
  EXPECT_TRUE(out.tags.empty());
  EXPECT_EQ(out.rows[0].kind, "person_any");
  EXPECT_EQ(out.rows[0].person_id, "");
}

// The recording timeline leaves out the tracks tagged not a person and
// shows the others as tagged.
TEST_F(LabelledRowsTest, TheTimelineDropsTracksTaggedNotAPerson) {
  Row("evt_main", "person_any");
  Row("evt_gone", "person_unknown");
  Row("evt_car", "vehicle");
  for (const char* id : {"evt_gone", "evt_car"}) store::SetMerged(*store_, id, "evt_main");
  Tag("evt_main", "person", "per_a");
  Tag("evt_gone", "not_a_person");
  uint64_t track = 1;
  for (const char* id : {"evt_main", "evt_gone", "evt_car"}) {
    store::PutTrackPath(*store_, {id, "c1", track++, "person", "", "[[0,0.5,0.5,0.1,0.2,0.3,0.6]]", 1000, 1000});
  }
  store::EventClip clip;
  clip.event_id = "evt_main";
  clip.start_ms = 0;
  clip.end_ms = 5000;
  const json::OrderedJson tracks = TimelineTracks(*store_, clip);
  ASSERT_EQ(tracks.size(), 2u) << tracks.dump();
  EXPECT_EQ(tracks[0]["id"], "evt_car");  // paths by start, then id
  EXPECT_EQ(tracks[1]["id"], "evt_main");
  EXPECT_EQ(tracks[1]["kind"], "person_known");
  EXPECT_EQ(tracks[1]["person_id"], "per_a");
}

}  // namespace
}  // namespace tavrel::worker

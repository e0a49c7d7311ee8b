// The reviewer over a real store: merging, holding, dropping, publishing,
// the displayed event's JSON and what shared viewers see of it.
#include "worker/review/reviewer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>

#include "analysis/engine.h"
#include "analysis/pictures.h"
#include "base/files.h"
#include "base/json.h"
#include "live/state_hub.h"
#include "live/state_testing.h"
#include "recording/manager.h"
#include "store/review.h"
#include "store/test_fixture.h"
#include "store/test_rows.h"
#include "store/track_labels.h"
#include "testkit/log_capture.h"
#include "worker/hub/hub_neighbours.h"
#include "worker/review/picture_version.h"
#include "worker/shares/grant_testing.h"

namespace tavrel::worker {
namespace {

using Strings = std::vector<std::string>;

constexpr int64_t kT0 = 1'700'000'000'000;

// The state hub as the worker's: refuses what live::Hub refuses (above
// 16 KiB), and records what it takes.
class RecordingHub final : public EventHub {
 public:
  void PublishEventOp(const json::Json& event, std::string_view op) override {
    checked_.PublishEventOp(event, op);
    sent.emplace_back(std::string(op), event);
  }
  // "op:id" of everything taken, in order.
  Strings Ops() const {
    Strings out;
    for (const auto& [op, event] : sent) out.push_back(op + ":" + event.value("id", ""));
    return out;
  }

  std::vector<std::pair<std::string, json::Json>> sent;

 private:
  live::Hub hub_;
  HubEvents checked_{hub_};
};

// An engine row.
store::Event Row(const std::string& id, const std::string& kind, int64_t start_ms, int64_t end_ms, bool open,
                 const std::string& did = "c1", const std::string& person = "") {
  store::Event e;
  e.id = id;
  e.kind = kind;
  e.did = did;
  e.start_ms = start_ms;
  e.end_ms = end_ms;
  e.open = open;
  e.person_id = person;
  e.confidence = 0.5f;
  e.updated_ms = end_ms;
  return e;
}

ReviewerOptions BaseOptions(store::Store& s, base::Clock& clock, const std::filesystem::path& data_dir, EventHub& hub) {
  return ReviewerOptions{.store = &s,
                         .clock = &clock,
                         .data_dir = data_dir,
                         .hub = &hub,
                         .event_update = {},
                         .delete_event = {},
                         .with_clip = {},
                         .camera_name = {},
                         .person_name = {},
                         .groups_of = {},
                         .lock_of_event = {},
                         .fired = {}};
}

class ReviewerTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ReviewerOptions o = BaseOptions(*store_, clock_, DataDir(), hub_);
    o.event_update = [this](const recording::Event& ev) { updates_.push_back(ev); };
    o.delete_event = [this](const std::string& id) { deleted_.push_back(id); };
    o.person_name = [this](const std::string& id) { return id == "per_a" ? person_a_name_ : std::string(); };
    o.camera_name = [](const std::string& did) { return "Camera " + did; };
    o.lock_of_event = [](std::string_view kind, std::string_view label) {
      return kind == "lock_moved" ? json::Json{{"id", std::string(label)}} : json::Json(nullptr);
    };
    o.fired = [this](const std::string& id) { return fired_.count(id) != 0; };
    reviewer_ = std::make_unique<Reviewer>(std::move(o));
  }

  // Writes the row as the engine would and tells the reviewer.
  void Write(const store::Event& e) {
    store::PutEvent(*store_, e);
    reviewer_->Observe(e.id);
  }
  store::Review Read(const std::string& id) { return store::ReviewOf(*store_, id); }
  bool Exists(const std::string& id) { return Int("SELECT count(*) FROM events WHERE id = ?", id) == 1; }

  base::FakeClock clock_{kT0 + 3'600'000};  // an hour after the rows start
  RecordingHub hub_;
  std::vector<recording::Event> updates_;
  Strings deleted_;
  std::set<std::string> fired_;
  std::string person_a_name_ = "Ann";
  std::unique_ptr<Reviewer> reviewer_;
};

TEST_F(ReviewerTest, ARowJoinsTheLatestEventNineSecondsAfterItsEndNotEleven) {
  struct Case {
    const char* did;
    int64_t gap_ms;
    bool merged;
  } cases[] = {{"c9", 9'000, true}, {"c10", 10'000, true}, {"c11", 11'000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.did);
    hub_.sent.clear();
    const std::string a = std::string("evt_a_") + c.did, b = std::string("evt_b_") + c.did;
    const int64_t b_start = kT0 + 240'000;  // four minutes after a's start
    Write(Row(a, "person_any", kT0, b_start - c.gap_ms, false, c.did));
    Write(Row(b, "person_any", b_start, b_start + 5'000, false, c.did));
    const store::Review rb = Read(b);
    if (c.merged) {
      EXPECT_EQ(rb.merged_into, a);
      const store::Review ra = Read(a);
      EXPECT_EQ(ra.merged_count, 2);
      EXPECT_EQ(ra.end_ms, b_start + 5'000);
      EXPECT_EQ(hub_.Ops(), (Strings{"new:" + a, "end:" + a, "update:" + a}));
    } else {
      EXPECT_EQ(rb.merged_into, "");
      EXPECT_EQ(rb.kind, "person_any");
      EXPECT_EQ(rb.prev_id, "");
      EXPECT_EQ(hub_.Ops(), (Strings{"new:" + a, "end:" + a, "new:" + b, "end:" + b}));
    }
  }
}

TEST_F(ReviewerTest, AnOpenEventSixMinutesOldIsContinuedByANewEventPointingBack) {
  Write(Row("evt_a", "person_any", kT0, kT0 + 360'000, true));
  Write(Row("evt_b", "vehicle", kT0 + 360'000, kT0 + 365'000, false));
  const store::Review b = Read("evt_b");
  EXPECT_EQ(b.merged_into, "");
  EXPECT_EQ(b.prev_id, "evt_a");
  EXPECT_EQ(reviewer_->ReviewJSON(nullptr, b)["prev_id"], "evt_a");
  // Later recomputes keep the stored previous id.
  reviewer_->Observe("evt_b");
  EXPECT_EQ(Read("evt_b").prev_id, "evt_a");
}

TEST_F(ReviewerTest, AlarmsAndOutagesNeitherMergeNorTakeMembers) {
  struct Case {
    const char* first;
    const char* then;
  } cases[] = {{"person_any", "smoke_alarm"},    {"smoke_alarm", "person_any"},    {"co_alarm", "person_any"},
               {"camera_offline", "person_any"}, {"person_any", "camera_offline"}, {"smoke_alarm", "co_alarm"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.then);
    const std::string did = "c" + std::to_string(++n);
    Write(Row("evt_1" + did, c.first, kT0, kT0 + 60'000, true, did));
    Write(Row("evt_2" + did, c.then, kT0 + 2'000, kT0 + 3'000, false, did));
    EXPECT_EQ(Read("evt_2" + did).merged_into, "");
    EXPECT_EQ(Read("evt_1" + did).merged_count, 1);
  }
  // Recording keeps no clip of an outage.
  for (const recording::Event& ev : updates_) EXPECT_NE(ev.kind, "camera_offline") << ev.id;
  EXPECT_FALSE(updates_.empty());
}

TEST_F(ReviewerTest, AnOpenEventIsShownOnceASecondOldThroughTheLoop) {
  clock_.Set(kT0);
  Write(Row("evt_a", "person_any", kT0, kT0, true));
  EXPECT_TRUE(hub_.sent.empty());
  ASSERT_EQ(updates_.size(), 1u);  // recording holds the ring already
  EXPECT_TRUE(updates_[0].open);
  clock_.Advance(std::chrono::milliseconds(750));
  reviewer_->Tick();
  EXPECT_TRUE(hub_.sent.empty());
  clock_.Advance(std::chrono::milliseconds(250));
  reviewer_->Tick();
  EXPECT_EQ(hub_.Ops(), Strings{"new:evt_a"});
  reviewer_->Tick();  // no longer held
  EXPECT_EQ(hub_.Ops(), Strings{"new:evt_a"});
  Write(Row("evt_a", "person_any", kT0, kT0 + 4'000, false));
  EXPECT_EQ(hub_.Ops(), (Strings{"new:evt_a", "end:evt_a"}));
  // A new member opens it again: only updates from now on.
  Write(Row("evt_b", "person_any", kT0 + 5'000, kT0 + 5'000, true));
  Write(Row("evt_b", "person_any", kT0 + 5'000, kT0 + 7'000, false));
  EXPECT_EQ(hub_.Ops(), (Strings{"new:evt_a", "end:evt_a", "update:evt_a", "update:evt_a"}));
  EXPECT_EQ(updates_.back().end_ms, kT0 + 7'000);
  EXPECT_FALSE(updates_.back().open);
}

TEST_F(ReviewerTest, AnEventClosingWithinItsFirstSecondIsDroppedOnlyWhenShort) {
  clock_.Set(kT0);
  Write(Row("evt_short", "person_any", kT0, kT0, true));
  Write(Row("evt_long", "person_any", kT0, kT0, true, "c2"));
  clock_.Advance(std::chrono::milliseconds(600));
  Write(Row("evt_short", "person_any", kT0, kT0 + 600, false));
  Write(Row("evt_long", "person_any", kT0, kT0 + 1'200, false, "c2"));
  reviewer_->Tick();
  EXPECT_FALSE(Exists("evt_short"));
  EXPECT_EQ(deleted_, Strings{"evt_short"});
  EXPECT_EQ(hub_.Ops(), (Strings{"new:evt_long", "end:evt_long"}));
}

TEST_F(ReviewerTest, ShortEventsGoUnlessTheyMatterOrSomethingActedOnThem) {
  struct Case {
    const char* id;
    const char* kind;
    bool run;    // an action run is stored
    bool fired;  // the engine fired a rule, its runs not stored yet
    bool dropped;
  } cases[] = {
      {"evt_plain", "person_any", false, false, true},
      {"evt_lock", "lock_moved", false, false, false},
      {"evt_run", "person_any", true, false, false},
      {"evt_fired", "person_any", false, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    hub_.sent.clear();
    deleted_.clear();
    store::Event e = Row(c.id, c.kind, kT0, kT0 + 800, false, "c" + std::to_string(++n));
    e.snapshot = analysis::SnapshotName(e);
    const std::string face = analysis::FacePathOf(e.snapshot), thumb = analysis::ThumbPathOf(e.snapshot, "s");
    for (const std::string& rel : {e.snapshot, face, thumb}) {
      analysis::WritePrivate(DataDir(), rel, std::vector<uint8_t>{0xff, 0xd8});
    }
    store::PutEvent(*store_, e);
    if (c.run) store::AddActionRun(*store_, {.event_id = c.id, .kind = "notify", .ok = true, .at_ms = kT0});
    if (c.fired) fired_.insert(c.id);
    reviewer_->Observe(c.id);
    EXPECT_EQ(Exists(c.id), !c.dropped);
    for (const std::string& rel : {e.snapshot, face, thumb}) {
      EXPECT_EQ(std::filesystem::exists(DataDir() / rel), !c.dropped) << rel;
    }
    EXPECT_EQ(deleted_, c.dropped ? Strings{c.id} : Strings{});
    EXPECT_EQ(hub_.Ops(), c.dropped ? Strings{} : (Strings{std::string("new:") + c.id, std::string("end:") + c.id}));
  }
}

TEST_F(ReviewerTest, KindsSortByPriorityThenByName) {
  struct Case {
    Strings members;
    Strings kinds;
  } cases[] = {
      {{"person_known", "vehicle", "person_unknown"}, {"person_unknown", "person_known", "vehicle"}},
      {{"vehicle", "animal", "vehicle"}, {"animal", "vehicle"}},
      {{"zzz", "camera_offline", "motion", "animal", "vehicle", "person_known", "person_any", "zone_entered",
        "person_unknown", "lock_removed", "lock_moved", "smoke_alarm", "co_alarm", "aaa"},
       {"co_alarm", "smoke_alarm", "lock_moved", "lock_removed", "person_unknown", "zone_entered", "person_any",
        "person_known", "animal", "vehicle", "motion", "camera_offline", "aaa", "zzz"}},
  };
  for (const Case& c : cases) {
    TaggedRows m;
    for (const std::string& kind : c.members)
      m.rows.push_back(Row("evt_" + std::to_string(m.rows.size()), kind, 0, 1, false));
    store::Review r;
    MergeRows(r, m);
    EXPECT_EQ(r.kinds, c.kinds);
    EXPECT_EQ(r.kind, c.kinds.front());
    EXPECT_EQ(r.merged_count, static_cast<int64_t>(c.members.size()));
  }
}

TEST_F(ReviewerTest, UnrecognisedCountsPeopleNobodyKnowsSeenAtOnce) {
  struct Span {
    const char* kind;
    int64_t start, end;
    const char* person;
  };
  struct Case {
    const char* name;
    std::vector<Span> rows;
    int64_t want;
  } cases[] = {
      {"nothing", {}, 0},
      {"a stranger alone", {{"person_any", 0, 10, ""}}, 1},
      {"known and a person_any apart", {{"person_known", 0, 10, "per_a"}, {"person_any", 20, 30, ""}}, 0},
      {"known and a person_any beside", {{"person_known", 0, 10, "per_a"}, {"person_any", 5, 15, ""}}, 1},
      {"unknowns touching", {{"person_unknown", 0, 10, ""}, {"person_unknown", 10, 20, ""}}, 2},
      {"unknowns apart", {{"person_unknown", 0, 10, ""}, {"person_unknown", 11, 20, ""}}, 1},
      {"a named unknown beside anyone", {{"person_known", 0, 10, "per_a"}, {"person_unknown", 20, 30, ""}}, 1},
      {"vehicles are nobody", {{"vehicle", 0, 10, ""}, {"animal", 0, 10, ""}}, 0},
      {"three at once of four",
       {{"person_any", 0, 100, ""},
        {"person_any", 10, 20, ""},
        {"person_unknown", 15, 30, ""},
        {"person_any", 50, 60, ""}},
       3},
  };
  for (const Case& c : cases) {
    std::vector<store::Event> rows;
    for (const Span& s : c.rows) {
      rows.push_back(Row("evt_" + std::to_string(rows.size()), s.kind, s.start, s.end, false, "c1", s.person));
    }
    EXPECT_EQ(Unrecognised(rows), c.want) << c.name;
  }
}

TEST_F(ReviewerTest, MembersAllTaggedNotAPersonKeepTheirKindsAndCountNobody) {
  Write(Row("evt_a", "person_known", kT0, kT0 + 5'000, false, "c1", "per_a"));
  Write(Row("evt_b", "person_any", kT0 + 1'000, kT0 + 6'000, false));
  ASSERT_EQ(Read("evt_b").merged_into, "evt_a");
  for (const char* id : {"evt_a", "evt_b"}) {
    store::PutTrackLabel(*store_, {.track_id = id, .event_id = "evt_a", .did = "c1", .verdict = "not_a_person"});
  }
  hub_.sent.clear();
  const store::Review r = reviewer_->Relabelled("evt_a");
  EXPECT_EQ(r.kinds, (Strings{"person_any", "person_known"}));
  EXPECT_TRUE(r.people.empty());
  EXPECT_EQ(r.unknown, 0);
  EXPECT_EQ(r.merged_count, 2);
  EXPECT_EQ(Read("evt_a").kinds, r.kinds);
  EXPECT_EQ(hub_.Ops(), Strings{"update:evt_a"});
  EXPECT_TRUE(store::testing::ThrowsNotFound([&] { reviewer_->Relabelled("evt_none"); }));
}

TEST_F(ReviewerTest, TagsChangeTheMergedPeopleAndGroups) {
  ReviewerOptions o = BaseOptions(*store_, clock_, DataDir(), hub_);
  o.groups_of = [](const std::string& person) { return Strings{"grp_" + person}; };
  Reviewer reviewer(std::move(o));
  store::PutEvent(*store_, Row("evt_a", "person_any", kT0, kT0 + 5'000, false));
  reviewer.Observe("evt_a");
  store::PutTrackLabel(
      *store_, {.track_id = "evt_a", .event_id = "evt_a", .did = "c1", .verdict = "person", .person_id = "per_b"});
  const store::Review r = reviewer.Relabelled("evt_a");
  EXPECT_EQ(r.kind, "person_known");
  EXPECT_EQ(r.people, Strings{"per_b"});
  EXPECT_EQ(r.groups, Strings{"grp_per_b"});
  EXPECT_EQ(r.unknown, 0);
}

TEST_F(ReviewerTest, TheDisplayedEventsJson) {
  store::Event a = Row("evt_a", "lock_moved", kT0, kT0 + 2'000, false, "c1", "per_a");
  a.label = "lock_1";
  a.identity = "{broken";
  Write(a);
  Write(Row("evt_b", "person_unknown", kT0 + 500, kT0 + 9'500, false));
  store::SetFeedback(*store_, "evt_a", R"({"verdict":"wrong"})");
  const json::Json j = reviewer_->ReviewJSON(nullptr, Read("evt_a"));
  std::set<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{
                      "id",     "kind",         "did",          "camera", "start",   "end",    "start_ms",
                      "end_ms", "open",         "confidence",   "masked", "person",  "groups", "identity",
                      "label",  "pinned",       "snapshot_url", "clip",   "lock",    "people", "unknown_people",
                      "kinds",  "merged_count", "prev_id",      "thumb",  "feedback"}));
  EXPECT_EQ(j["kind"], "lock_moved");
  EXPECT_EQ(j["kinds"], json::Parse(R"(["lock_moved","person_unknown"])"));
  EXPECT_EQ(j["end_ms"], kT0 + 9'500);
  EXPECT_EQ(j["end"], (kT0 + 9'500) / 1000);
  EXPECT_EQ(j["camera"], "Camera c1");
  EXPECT_EQ(j["person"], json::Parse(R"({"id":"per_a","name":"Ann"})"));
  EXPECT_EQ(j["people"], json::Parse(R"([{"id":"per_a","name":"Ann"}])"));
  EXPECT_EQ(j["unknown_people"], 1);
  EXPECT_EQ(j["merged_count"], 2);
  EXPECT_EQ(j["prev_id"], nullptr);
  EXPECT_EQ(j["identity"], nullptr);
  EXPECT_EQ(j["lock"], json::Parse(R"({"id":"lock_1"})"));
  EXPECT_EQ(j["feedback"], json::Parse(R"({"verdict":"wrong"})"));
  EXPECT_EQ(j["clip"], json::Parse(R"({"available":false,"state":"none"})"));
  EXPECT_EQ(j["thumb"], nullptr);

  // A member shows where it belongs; a name nobody knows is left out.
  person_a_name_.clear();
  const json::Json b = reviewer_->ReviewJSON(nullptr, Read("evt_b"));
  EXPECT_EQ(b["merged_into"], "evt_a");
  EXPECT_EQ(reviewer_->ReviewJSON(nullptr, Read("evt_a"))["people"], json::Parse(R"([{"id":"per_a"}])"));

  // A row never reviewed shows itself; damaged feedback shows as none; a
  // stored count of 0 shows as 1.
  store::PutEvent(*store_, Row("evt_new", "person_any", kT0, kT0 + 1, true, "c2", "per_a"));
  store::SetFeedback(*store_, "evt_new", "{nope");
  Exec("UPDATE events SET merged_count = 0 WHERE id = 'evt_new'");
  const json::Json n = reviewer_->ReviewJSON(nullptr, Read("evt_new"));
  EXPECT_EQ(n["kinds"], json::Parse(R"(["person_any"])"));
  EXPECT_EQ(n["people"], json::Parse(R"([{"id":"per_a"}])"));
  EXPECT_EQ(n["unknown_people"], 0);
  EXPECT_EQ(n["feedback"], nullptr);
  EXPECT_EQ(n["merged_count"], 1);
  EXPECT_EQ(n["lock"], nullptr);
  EXPECT_FALSE(n.contains("merged_into"));
}

// The text a page of events is written from is the object's own text, for
// every form of row, with every hook set and with none.
TEST_F(ReviewerTest, TheTextIsTheDumpOfTheObject) {
  std::mt19937_64 rng(20261228);
  const auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  const std::vector<std::string> texts = {"",         "a",     "per_a", "per_b", "Ann \"A\" \\ b", "caf\xc3\xa9",
                                          "bad \xff", "t\tn\n"};
  const auto list = [&] {
    std::vector<std::string> out(rng() % 3);
    for (auto& t : out) t = pick(texts);
    return out;
  };
  const std::vector<std::string> kinds = {"", "person_any", "person_known", "person_unknown", "lock_moved", "vehicle"};
  store::Event shot = Row("evt_shot", "person_any", kT0, kT0 + 1, false);
  shot.snapshot = analysis::SnapshotName(shot);
  analysis::WritePrivate(DataDir(), shot.snapshot, std::vector<uint8_t>{1});

  ReviewerOptions bare = BaseOptions(*store_, clock_, DataDir(), hub_);
  ReviewerOptions clip = BaseOptions(*store_, clock_, DataDir(), hub_);
  clip.with_clip = [](json::Json& event) {
    event["clip"] = {{"available", true}, {"url", "/v1/clips/" + event["id"].get<std::string>()}};
  };
  clip.camera_name = [](const std::string&) { return std::string(); };
  const Reviewer plain(std::move(bare)), clipped(std::move(clip));
  const Reviewer* const reviewers[] = {reviewer_.get(), &plain, &clipped};
  for (int i = 0; i < 3000; ++i) {
    store::Review r;
    r.event = Row(pick({"evt_a", "evt_b\"q"}), pick(kinds), kT0 + static_cast<int64_t>(rng() % 100'000),
                  kT0 + 100'000 + static_cast<int64_t>(rng() % 100'000), rng() % 2, pick({"c1", "c2", "cam\xe9"}),
                  pick(texts));
    r.event.label = pick(texts);
    r.event.group_ids = list();
    r.event.confidence = static_cast<float>(rng() % 1000) / 997.0f;
    r.event.masked = rng() % 2;
    r.event.pinned = rng() % 2;
    r.event.identity = pick({"", R"({"person_id":"per_a","score":0.75})", "{broken", "[1,2]"});
    if (rng() % 3 == 0) r.event.snapshot = rng() % 2 ? shot.snapshot : "events/none.jpg";
    r.kind = pick(kinds);
    r.end_ms = kT0 + static_cast<int64_t>(rng() % 300'000);
    r.open = rng() % 2;
    r.kinds = list();
    r.people = list();
    r.groups = list();
    r.unknown = static_cast<int64_t>(rng() % 3);
    r.confidence = static_cast<float>(rng() % 1000) / 1013.0f;
    r.merged_count = static_cast<int64_t>(rng() % 4);
    r.merged_into = pick({"", "", "evt_m"});
    r.prev_id = pick({"", "evt_p"});
    r.feedback = pick({"", R"({"verdict":"wrong"})", "{nope"});
    for (const Reviewer* reviewer : reviewers) {
      ASSERT_EQ(reviewer->ReviewText(r), json::Dump(reviewer->ReviewJSON(nullptr, r))) << i;
    }
  }
}

// A page's item is written after what the page already holds, as the
// item's own text.
TEST_F(ReviewerTest, AnItemAppendedToAPageIsItsTextAfterThePage) {
  store::Event shot = Row("evt_shot", "person_known", kT0, kT0 + 1, false);
  shot.snapshot = analysis::SnapshotName(shot);
  analysis::WritePrivate(DataDir(), shot.snapshot, std::vector<uint8_t>{1});
  store::Review reviewed;
  reviewed.event = shot;
  reviewed.kind = "person_known";
  reviewed.people = {"per_a"};
  store::Review plain;
  plain.event = Row("evt_plain", "vehicle", kT0, kT0 + 1, false);
  for (const store::Review& r : {reviewed, plain}) {
    for (const std::string page : {"", "{\"items\":[", "{\"items\":[{},"}) {
      std::string out = page;
      reviewer_->AppendReviewText(out, r);
      EXPECT_EQ(out, page + json::Dump(reviewer_->ReviewJSON(nullptr, r))) << r.event.id << " " << page;
    }
  }
}

TEST_F(ReviewerTest, ThumbLinksChangeWhenTheSnapshotIsRewritten) {
  store::Event e = Row("evt_a", "person_any", kT0, kT0 + 5'000, false);
  e.snapshot = analysis::SnapshotName(e);
  store::PutEvent(*store_, e);
  auto version = [&] {
    const json::Json thumb = reviewer_->ReviewJSON(nullptr, Read("evt_a"))["thumb"];
    const std::string s = thumb["s"];
    EXPECT_EQ(thumb["m"], std::string("/v1/events/evt_a/thumb?size=m") + s.substr(s.find("&v=")));
    EXPECT_EQ(s.rfind("/v1/events/evt_a/thumb?size=s&v=", 0), 0u) << s;
    return s.substr(s.find("&v=") + 3);
  };
  EXPECT_EQ(version(), "0");  // no file yet
  const auto file = DataDir() / e.snapshot;
  analysis::WritePrivate(DataDir(), e.snapshot, std::vector<uint8_t>{1});
  std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  const std::string first = version();
  analysis::WritePrivate(DataDir(), e.snapshot, std::vector<uint8_t>{2});
  const std::string second = version();
  EXPECT_NE(first, "0");
  EXPECT_NE(second, first);
  EXPECT_EQ(second, std::to_string(PictureVersion(DataDir(), e.snapshot)));
}

TEST_F(ReviewerTest, PushGroupsNameTheDisplayedEventAndItsPeople) {
  Write(Row("evt_a", "person_known", kT0, kT0 + 5'000, false, "c1", "per_a"));
  Write(Row("evt_b", "person_any", kT0 + 1'000, kT0 + 6'000, false));
  store::PutEvent(*store_, Row("evt_lost", "person_any", kT0, kT0 + 1, false, "c2"));
  store::SetMerged(*store_, "evt_lost", "evt_missing");
  struct Case {
    const char* row;
    const char* id;
    Strings people;
  } cases[] = {{"evt_a", "evt_a", {"per_a"}},
               {"evt_b", "evt_a", {"per_a"}},
               {"evt_none", "evt_none", {}},
               {"evt_lost", "evt_missing", {}}};
  for (const Case& c : cases) {
    store::Event row;
    row.id = c.row;
    const analysis::PushGroup g = reviewer_->PushGroup(row);
    EXPECT_EQ(g.id, c.id) << c.row;
    EXPECT_EQ(g.people, c.people) << c.row;
  }
}

TEST_F(ReviewerTest, AlertsRepublishTheDisplayedEventAndChangeNothing) {
  Write(Row("evt_a", "person_any", kT0, kT0 + 5'000, false));
  Write(Row("evt_b", "person_any", kT0 + 1'000, kT0 + 6'000, false));
  hub_.sent.clear();
  const json::Json alert = {{"rule_id", nullptr}, {"rule", "Night"}, {"trigger", "smoke_alarm"}};
  reviewer_->Alert("evt_b", alert);
  reviewer_->Alert("evt_none", alert);
  ASSERT_EQ(hub_.Ops(), Strings{"update:evt_a"});
  EXPECT_EQ(hub_.sent[0].second["alert"], alert);
  EXPECT_EQ(hub_.sent[0].second["merged_count"], 2);
  // Still ended: the next change is an update, not a second "end".
  Write(Row("evt_b", "person_any", kT0 + 1'000, kT0 + 7'000, false));
  EXPECT_EQ(hub_.Ops(), (Strings{"update:evt_a", "update:evt_a"}));
  EXPECT_FALSE(hub_.sent[1].second.contains("alert"));
}

// A row whose displayed event is gone (deleted as the row was merged into
// it) is not lost: it becomes a displayed event of its own.
TEST_F(ReviewerTest, RowsMergedIntoAMissingEventStandOnTheirOwn) {
  store::PutEvent(*store_, Row("evt_lost", "person_any", kT0, kT0 + 5'000, false));
  store::SetMerged(*store_, "evt_lost", "evt_missing");
  reviewer_->Observe("evt_lost");
  reviewer_->Observe("evt_none");
  reviewer_->Tick();
  const store::Review r = Read("evt_lost");
  EXPECT_EQ(r.merged_into, "");
  EXPECT_EQ(r.kind, "person_any");
  EXPECT_EQ(hub_.Ops(), (Strings{"new:evt_lost", "end:evt_lost"}));
  ASSERT_EQ(updates_.size(), 1u);
  EXPECT_EQ(updates_[0].id, "evt_lost");
}

// Ended events are forgotten once more than 10,000 are remembered: one
// recomputed after that is new to the reviewer again.
TEST_F(ReviewerTest, RememberedEventsArePurgedAboveTheLimit) {
  Exec("PRAGMA synchronous = OFF");  // 10,000 review writes; their flushes are not under test
  // Closed rows 20 s apart: each an event of its own.
  store_->Tx([&](store::Db& db) {
    for (size_t i = 0; i < kSaidLimit; ++i) {
      const int64_t start = kT0 + int64_t(i) * 20'000;
      db.Run(
          "INSERT INTO events (id, kind, did, start_ms, end_ms, open, track_id, label, group_ids, confidence, "
          "masked, pinned, updated_ms) VALUES (?, 'vehicle', 'c1', ?, ?, 0, 0, '', '[]', 0.5, 0, 0, ?)",
          "evt_" + std::to_string(100'000 + i), start, start + 5'000, start + 5'000);
    }
  });
  Write(Row("evt_open", "vehicle", kT0 - 100'000, kT0 - 50'000, true, "c2"));
  for (size_t i = 0; i < kSaidLimit - 1; ++i) reviewer_->Observe("evt_" + std::to_string(100'000 + i));
  reviewer_->Observe("evt_100000");  // 10,000 remembered: nothing purged yet
  EXPECT_EQ(hub_.Ops().back(), "update:evt_100000");
  reviewer_->Observe("evt_" + std::to_string(100'000 + kSaidLimit - 1));  // the 10,001st
  hub_.sent.clear();
  reviewer_->Observe("evt_100000");
  reviewer_->Observe("evt_open");  // still going on: kept
  EXPECT_EQ(hub_.Ops(), (Strings{"new:evt_100000", "end:evt_100000", "update:evt_open"}));
}

TEST_F(ReviewerTest, AnEventTheHubRefusesIsDroppedWithOneDebugLine) {
  person_a_name_ = std::string(live::Hub::kMaxEventBytes, 'n');
  testkit::LogCapture logs;
  log::SetLevel(log::Level::kDebug);
  Write(Row("evt_big", "person_known", kT0, kT0 + 5'000, false, "c1", "per_a"));
  log::SetLevel(log::Level::kInfo);
  EXPECT_TRUE(hub_.sent.empty());
  EXPECT_EQ(logs.With({"DEBUG", "review event not published", "evt_big"}).size(), 2u);  // "new" and "end"
  EXPECT_EQ(Read("evt_big").kind, "person_known");                                      // stored all the same
  person_a_name_ = "Ann";
  Write(Row("evt_big", "person_known", kT0, kT0 + 6'000, false, "c1", "per_a"));
  EXPECT_EQ(hub_.Ops(), Strings{"update:evt_big"});
}

// What a shared viewer's "state" channel receives of the reviewer's
// objects: its own cameras only, without the owner's feedback or alerts.
class ReviewerViewerTest : public ::testing::Test, public testing::GrantFixture {
 protected:
  std::shared_ptr<live::QueuedStateChannel> Open(std::shared_ptr<const live::ViewFilter> filter) {
    auto channel = std::make_shared<live::QueuedStateChannel>(sink_, std::move(filter));
    channel->Subscribe({"events"});
    hub_.Add(channel);
    return channel;
  }

  live::Hub hub_;
  HubEvents events_{hub_};
  std::shared_ptr<live::testing::RecordingStateSink> sink_ = std::make_shared<live::testing::RecordingStateSink>();
};

TEST_F(ReviewerViewerTest, ViewersSeeTheirCamerasWithoutFeedbackOrAlerts) {
  AddCamera("rtsp:a");
  AddCamera("rtsp:b");
  sharing::Grant g;
  g.cameras = {"rtsp:a"};
  g.perms = {"live", "playback"};
  auto viewer = Open(std::make_shared<GrantView>(ctx, g, "local", 0));
  auto owner = Open(nullptr);
  Reviewer reviewer(BaseOptions(*store, clock, dir / "data", events_));
  for (const char* did : {"rtsp:a", "rtsp:b"}) {
    const std::string id = "evt_" + std::string(did).substr(5);  // "rtsp:a" -> evt_a
    store::PutEvent(*store, Row(id, "person_known", kT0, kT0 + 5'000, false, did, "per_a"));
    store::SetFeedback(*store, id, R"({"verdict":"right"})");
    reviewer.Observe(id);
    reviewer.Alert(id, json::Json{{"rule", "r"}});
  }
  const auto seen = live::testing::Drain(*viewer);
  ASSERT_EQ(seen.size(), 3u);  // new, end and the alert's update of evt_a
  for (const std::string& m : seen) {
    const json::Json event = json::Parse(m).at("event");
    EXPECT_EQ(event["id"], "evt_a");
    EXPECT_EQ(event["feedback"], nullptr);
    EXPECT_FALSE(event.contains("alert"));
    EXPECT_EQ(event["person"], json::Parse(R"({"known":true})"));
    EXPECT_EQ(event["people"], json::Parse(R"([{"known":true}])"));
  }
  const auto all = live::testing::Drain(*owner);
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(json::Parse(all[2]).at("event")["alert"], json::Parse(R"({"rule":"r"})"));
  EXPECT_EQ(json::Parse(all[2]).at("event")["feedback"], json::Parse(R"({"verdict":"right"})"));
  // The events API's own view of it: redacted, without feedback.
  GrantView view(ctx, g, "local", 0);
  const json::Json api = reviewer.ReviewJSON(&view, store::ReviewOf(*store, "evt_a"));
  EXPECT_EQ(api["feedback"], nullptr);
  EXPECT_EQ(api["groups"], json::Json::array());
}

}  // namespace
}  // namespace tavrel::worker

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "rules/secrets.h"
#include "store/events.h"
#include "store/review.h"
#include "store/test_fixture.h"
#include "store/zones.h"
#include "testkit/log_capture.h"
#include "worker/checkin/presence_testing.h"
#include "worker/zones/zone_watcher.h"
#include "worker/zones/zone_watcher_testing.h"
#include "zones/track_zones.h"
#include "zones/zone_secrets.h"

namespace tavrel::worker {

// The tick's steps of the track path, and the tracks kept.
struct ZoneTrackSeam {
  static void Closing(ZoneWatcher& w, const std::string& zone_id, int64_t at_ms) {
    std::lock_guard lock(w.mu_);
    w.ZoneClosingLocked(w.zones_.at(zone_id), at_ms);
  }
  static void Release(ZoneWatcher& w, int64_t now_ms) {
    std::lock_guard lock(w.mu_);
    w.ReleaseHoldsLocked(now_ms);
  }
  static size_t Tracks(ZoneWatcher& w) {
    std::lock_guard lock(w.mu_);
    return w.tracks_.size();
  }
};

namespace {

constexpr char kZone[] = "rzn_00000000000000a1";
// 2026-03-10T10:00:00Z, a Tuesday.
constexpr int64_t kT = 1'773'136'800'000;
constexpr int64_t kSec = 1000;

const std::vector<uint8_t> kKey(32, 7);

// Rules that apply whatever the zone's own state.
zones::WatchRule Rule(const std::string& id, std::string_view kind, std::string who = "any") {
  zones::WatchRule r = testing::PeopleRule(id, kind);
  r.objects.people->who = std::move(who);
  r.schedule.mode = "always";
  return r;
}

zones::ZoneDef Def(std::vector<zones::WatchRule> rules, std::vector<std::string> dids = {"c1"}) {
  return testing::ShedDef(dids, std::move(rules));
}

// A point of a walk: 'I' inside the zone (the left half), 'O' outside, 'N'
// not a number, 'X' below the picture.
vision::pipeline::PathPoint At(char c, int64_t ts) {
  switch (c) {
    case 'I': return {.ts_ms = ts, .x = 0.25f, .y = 0.5f};
    case 'N': return {.ts_ms = ts, .x = std::nanf(""), .y = 0.5f};
    case 'X': return {.ts_ms = ts, .x = 0.25f, .y = 1.5f};
    default: return {.ts_ms = ts, .x = 0.75f, .y = 0.5f};
  }
}

class ZoneTrackTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    clock_.Set(kT);
    regions_["z1"] = zones::Region(zones::TrackZone{.id = "z1", .polygon = {{0, 0}, {0.5, 0}, {0.5, 1}, {0, 1}}});
    watcher_ = std::make_unique<ZoneWatcher>(
        ZoneWatcherOptions{.store = store_.get(),
                           .clock = &clock_,
                           .zone = base::Zone::Named("UTC"),
                           .secrets = [this]() -> const rules::Secrets& { return secrets_; },
                           .hub = [this]() -> EventHub* { return &hub_; },
                           .groups_of = [this](const std::string& id) -> std::optional<std::vector<std::string>> {
                             if (gallery_down_) return std::nullopt;
                             return gallery_[id];
                           }});
  }
  void TearDown() override {
    watcher_.reset();
    StoreTest::TearDown();
  }

  void Put(const zones::ZoneDef& def) {
    store::PutZone(*store_, {kZone, zones::SealZone(kZone, def, secrets_), "{}", kT - 1000});
    watcher_->ZoneChanged(kZone);
  }
  analysis::TrackPath Path(const std::string& key, const std::string& kind,
                           std::vector<vision::pipeline::PathPoint> pts, const std::string& did = "c1") {
    return {.event_id = key, .did = did, .kind = kind, .label = "person", .points = std::move(pts)};
  }
  // One update per letter, a second apart, each stamped with the clock.
  void Walk(const std::string& key, std::string_view walk, const std::string& kind = "person_unknown",
            const std::string& did = "c1") {
    for (char c : walk) {
      watcher_->Track(Path(key, kind, {At(c, clock_.NowMs())}, did), regions_);
      clock_.Advance(base::Millis(kSec));
    }
  }
  void Identify(const std::string& key, const std::string& kind, const std::string& person,
                std::vector<std::string> groups = {}, char c = 'I') {
    analysis::TrackPath p = Path(key, kind, {At(c, clock_.NowMs())});
    p.person_id = person;
    p.groups = std::move(groups);
    watcher_->Track(p, regions_);
  }
  std::vector<zones::Incident> Incidents() {
    std::vector<zones::Incident> out;
    store::IncidentFilter f;
    f.oldest_first = true;
    for (const auto& row : store::Incidents(*store_, f)) out.push_back(zones::DecodeIncident(row));
    return out;
  }
  // Forgets the zone and every incident, for the next case of a table.
  void Reset() {
    store::DeleteZone(*store_, kZone);
    watcher_->ZoneChanged(kZone);
    Exec("DELETE FROM incidents");
  }
  std::vector<std::string> Ops() {
    std::vector<std::string> out;
    for (const auto& [ev, op] : hub_.got) out.push_back(op);
    return out;
  }

  rules::Secrets secrets_{kKey};
  base::FakeClock clock_;
  testing::RecordingHub hub_;
  zones::Regions regions_;
  std::map<std::string, std::vector<std::string>> gallery_;
  bool gallery_down_ = false;
  std::unique_ptr<ZoneWatcher> watcher_;
};

TEST_F(ZoneTrackTest, AnEntryOpensFromTheFirstPointOfItsRunAndIsLogged) {
  testkit::LogCapture logs;
  Put(Def({Rule("wr_0000000000000001", zones::kEnter)}));
  Walk("evt_a", "II");
  EXPECT_TRUE(Incidents().empty());
  Walk("evt_a", "I");
  const auto incs = Incidents();
  ASSERT_EQ(incs.size(), 1u);
  const zones::Incident& inc = incs[0];
  EXPECT_EQ(inc.start_ms, kT);
  EXPECT_EQ(inc.kind, "intrusion");
  EXPECT_EQ(inc.state, "alerting");
  EXPECT_EQ(inc.condition, "enter");
  EXPECT_EQ(inc.object, "person");
  EXPECT_EQ(inc.rule_id, "wr_0000000000000001");
  EXPECT_EQ(inc.people, 1);
  EXPECT_EQ(inc.cameras, std::vector<std::string>{"c1"});
  ASSERT_EQ(inc.tracks.size(), 1u);
  EXPECT_EQ(inc.tracks[0],
            (zones::IncTrack{
                .row_id = "evt_a", .event_id = "evt_a", .did = "c1", .entered_ms = kT, .last_in_ms = kT + 2 * kSec}));
  EXPECT_EQ(Ops(), std::vector<std::string>{"new"});
  EXPECT_EQ(logs.With({"restricted zone intrusion", "incident_id=" + inc.id, "did=c1"}).size(), 1u);
  // More points inside change nothing.
  Walk("evt_a", "III");
  EXPECT_EQ(Incidents().size(), 1u);
}

TEST_F(ZoneTrackTest, ABindingSwitchesOnlyAfterThreePointsInARow) {
  struct Case {
    std::string walk;
    std::optional<int64_t> start_s;  // none: nothing opens
  };
  const std::vector<Case> cases = {
      {"III", 0},
      {"IIOII", std::nullopt},
      {"IIOIII", 3},
      {"IIIOOII", 0},
      {"OOOIII", 3},
      // Foot points that are nowhere, or off the picture, are outside.
      {"IINII", std::nullopt},
      {"IIXIII", 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.walk);
    const std::string key = "evt_" + std::to_string(n++);
    Put(Def({Rule("wr_0000000000000001", zones::kEnter)}));
    const int64_t t0 = clock_.NowMs();
    Walk(key, c.walk);
    const auto incs = Incidents();
    if (!c.start_s) {
      EXPECT_TRUE(incs.empty());
      continue;
    }
    ASSERT_EQ(incs.size(), 1u);
    EXPECT_EQ(incs[0].start_ms, t0 + *c.start_s * kSec);
    Reset();
  }
}

TEST_F(ZoneTrackTest, PresentWaitsForTheLongerOfItsSecondsAndTheZonesMinimum) {
  struct Case {
    int64_t seconds;
    int64_t min_seconds;
    int64_t hits_after_s;
  };
  for (const Case& c : {Case{120, 5, 120}, Case{5, 10, 10}}) {
    SCOPED_TRACE(c.seconds);
    zones::WatchRule rule = Rule("wr_0000000000000001", zones::kPresent);
    rule.condition.seconds = c.seconds;
    zones::ZoneDef def = Def({rule});
    def.min_seconds = c.min_seconds;
    Put(def);
    const int64_t t0 = clock_.NowMs();
    const std::string key = "evt_" + std::to_string(c.seconds);
    Walk(key, std::string(c.hits_after_s, 'I'));
    EXPECT_TRUE(Incidents().empty());
    Walk(key, "I");
    const auto incs = Incidents();
    ASSERT_EQ(incs.size(), 1u);
    EXPECT_EQ(incs[0].start_ms, t0);
    EXPECT_EQ(incs[0].tracks[0].last_in_ms, t0 + c.hits_after_s * kSec);
    Reset();
  }
}

TEST_F(ZoneTrackTest, OnlyALongStayGivesAnExitAtItsFirstPointOutside) {
  zones::ZoneDef def = Def({Rule("wr_0000000000000001", zones::kExit)});
  def.min_seconds = 5;
  Put(def);
  // Four seconds inside: short.
  Walk("evt_short", "IIIIIOOO");
  EXPECT_TRUE(Incidents().empty());
  const int64_t t0 = clock_.NowMs();
  Walk("evt_long", "IIIIIIOOO");
  const auto incs = Incidents();
  ASSERT_EQ(incs.size(), 1u);
  EXPECT_EQ(incs[0].start_ms, t0 + 6 * kSec);
  EXPECT_EQ(incs[0].condition, "exit");
  EXPECT_EQ(incs[0].tracks[0].entered_ms, t0);
  EXPECT_EQ(incs[0].tracks[0].last_in_ms, t0 + 5 * kSec);
}

TEST_F(ZoneTrackTest, ALineRuleTakesItsCameraAndDirectionFromTheFirstPointOnTheNewSide) {
  // A vertical line down the middle: the left half is its side +1.
  const vision::geom::Line down{.a = {0.5, 0}, .b = {0.5, 1}};
  struct Case {
    std::string direction;
    std::string rule_did;
    std::string walk;  // on camera c1
    bool hits;
  };
  const std::vector<Case> cases = {
      {"a_to_b", "c1", "OOOIII", true},   // onto +1
      {"a_to_b", "c1", "IIIOOO", false},  // onto -1
      {"b_to_a", "c1", "IIIOOO", true},  {"both", "c1", "IIIOOO", true},
      {"both", "c2", "OOOIII", false},  // another camera's line
      {"both", "c1", "OOOIIO", false},  // not three points on the new side
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.direction + " " + c.rule_did + " " + c.walk);
    zones::WatchRule rule = Rule("wr_0000000000000001", zones::kLineKind);
    rule.condition.line = down;
    rule.condition.line->direction = c.direction;
    rule.condition.did = c.rule_did;
    Put(Def({rule}, {"c1", "c2"}));
    const int64_t t0 = clock_.NowMs();
    Walk("evt_" + std::to_string(n++), c.walk);
    const auto incs = Incidents();
    if (!c.hits) {
      EXPECT_TRUE(incs.empty());
    } else {
      ASSERT_EQ(incs.size(), 1u);
      EXPECT_EQ(incs[0].start_ms, t0 + 3 * kSec);
      EXPECT_EQ(incs[0].tracks[0].entered_ms, t0 + 3 * kSec);
    }
    Reset();
  }
}

TEST_F(ZoneTrackTest, ABindingLineMakesATrackInsideAtOnceOnItsInsideSide) {
  zones::ZoneDef def = Def({Rule("wr_0000000000000001", zones::kEnter)});
  // No such tracking zone: only the line can put the track inside.
  def.did_zones[0].zone_id = "gone";
  // Inside side "left" (-1): the right half of the picture.
  def.did_zones[0].line = json::Json::parse("[[0.5,0],[0.5,1]]");
  def.did_zones[0].direction = "left";
  def.min_seconds = 3;
  Put(def);
  // Points that are nowhere put nobody inside.
  Walk("evt_nan", "IIINNNNNN");
  EXPECT_TRUE(Incidents().empty());
  const int64_t t0 = clock_.NowMs();
  Walk("evt_a", "IIIOO");
  EXPECT_TRUE(Incidents().empty());
  // The third point on the new side switches the line, and the binding with
  // it, from the first point on that side (not three points later).
  Walk("evt_a", "O");
  EXPECT_TRUE(Incidents().empty());
  Walk("evt_a", "O");
  const auto incs = Incidents();
  ASSERT_EQ(incs.size(), 1u);
  EXPECT_EQ(incs[0].start_ms, t0 + 3 * kSec);
}

TEST_F(ZoneTrackTest, ACountTakesTheCameraWithTheMostPeopleAndNeverAddsCameras) {
  zones::WatchRule rule = Rule("wr_0000000000000001", zones::kCount);
  rule.condition.count = 3;
  Put(Def({rule}, {"c1", "c2"}));
  const int64_t t0 = clock_.NowMs();
  // Two on c1 and one on c2: nothing.
  for (int i = 0; i < 3; ++i) {
    const std::string did = i == 2 ? "c2" : "c1";
    watcher_->Track(Path("evt_" + std::to_string(i), "person_unknown", {At('I', clock_.NowMs())}, did), regions_);
  }
  for (int s = 1; s <= 3; ++s) {
    clock_.Advance(base::Millis(kSec));
    for (int i = 0; i < 3; ++i) {
      const std::string did = i == 2 ? "c2" : "c1";
      watcher_->Track(Path("evt_" + std::to_string(i), "person_unknown", {At('I', clock_.NowMs())}, did), regions_);
    }
  }
  EXPECT_TRUE(Incidents().empty());
  // A third person on c1.
  Walk("evt_3", "IIII");
  const auto incs = Incidents();
  ASSERT_EQ(incs.size(), 1u);
  EXPECT_EQ(incs[0].people, 3);
  EXPECT_EQ(incs[0].start_ms, t0 + 5 * kSec);  // when evt_3's stay became long
  EXPECT_EQ(incs[0].cameras, std::vector<std::string>{"c1"});
  EXPECT_EQ(incs[0].tracks.size(), 3u);
}

TEST_F(ZoneTrackTest, OccupiedAtCloseOpensForWhoeverWasJustSeenInside) {
  zones::WatchRule rule = Rule("wr_0000000000000001", zones::kOccupiedAtClose);
  zones::ZoneDef def = Def({rule});
  def.min_seconds = 30;
  Put(def);
  Walk("evt_old", "III");
  clock_.Advance(base::Millis(2 * kSec));
  Walk("evt_new", "III");  // inside for 2 s only: less than min_seconds
  EXPECT_TRUE(Incidents().empty());
  // evt_old was last inside 6 s ago; evt_new 1 s ago.
  const int64_t at = clock_.NowMs();
  ZoneTrackSeam::Closing(*watcher_, kZone, at);
  const auto incs = Incidents();
  ASSERT_EQ(incs.size(), 1u);
  EXPECT_EQ(incs[0].start_ms, at);
  ASSERT_EQ(incs[0].tracks.size(), 1u);
  EXPECT_EQ(incs[0].tracks[0].row_id, "evt_new");
  // A second closing while it is open adds nobody.
  ZoneTrackSeam::Closing(*watcher_, kZone, at);
  EXPECT_EQ(Incidents().size(), 1u);
}

class ZoneHoldTest : public ZoneTrackTest {
 protected:
  void SetUp() override {
    ZoneTrackTest::SetUp();
    zones::ZoneDef def = Def({Rule("wr_0000000000000001", zones::kEnter)});
    def.exempt_groups = {"grp_family"};
    Put(def);
    gallery_["per_mum"] = {"grp_family"};
    gallery_["per_guest"] = {"grp_guests"};
    // Hit at kT + 2 s, held until kT + 6 s.
    Walk("evt_a", "III", "person_any");
    ASSERT_TRUE(Incidents().empty());
  }
};

TEST_F(ZoneHoldTest, RecognitionWithinTheGraceDecides) {
  struct Case {
    std::string kind;
    std::string person;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"person_known", "per_mum", false},   // family, from the gallery
      {"person_known", "per_guest", true},  // known, not exempt
      {"person_unknown", "", true},         // a stranger
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + c.person);
    clock_.Set(kT + 3 * kSec);
    Identify("evt_a", c.kind, c.person);
    const auto incs = Incidents();
    if (!c.opens) {
      EXPECT_TRUE(incs.empty());
      // The hold went with it: the end of the grace opens nothing.
      ZoneTrackSeam::Release(*watcher_, kT + 10 * kSec);
      EXPECT_TRUE(Incidents().empty());
    } else {
      ASSERT_EQ(incs.size(), 1u);
      EXPECT_EQ(incs[0].start_ms, kT);  // the hit's times
      EXPECT_EQ(incs[0].tracks[0].person_id, c.person);
    }
    // Back to the held state for the next case.
    TearDown();
    SetUp();
  }
}

TEST_F(ZoneHoldTest, AnUndecidedPersonIntrudesWhenTheGraceRunsOut) {
  // By update: at hit + 3999 ms nothing, at hit + 4000 ms it opens.
  clock_.Set(kT + 5999);
  Identify("evt_a", "person_any", "");
  EXPECT_TRUE(Incidents().empty());
  clock_.Set(kT + 6000);
  Identify("evt_a", "person_any", "");
  ASSERT_EQ(Incidents().size(), 1u);
  EXPECT_EQ(Incidents()[0].start_ms, kT);
}

TEST_F(ZoneHoldTest, TheTickReleasesAHoldAtItsEnd) {
  ZoneTrackSeam::Release(*watcher_, kT + 5999);
  EXPECT_TRUE(Incidents().empty());
  ZoneTrackSeam::Release(*watcher_, kT + 6000);
  ASSERT_EQ(Incidents().size(), 1u);
  EXPECT_EQ(Incidents()[0].start_ms, kT);
  // An ended track leaves once its last hold is gone.
  TearDown();
  SetUp();
  watcher_->Track(
      [&] {
        auto p = Path("evt_a", "person_any", {});
        p.ended = true;
        return p;
      }(),
      regions_);
  EXPECT_EQ(ZoneTrackSeam::Tracks(*watcher_), 1u);  // its hold keeps it
  ZoneTrackSeam::Release(*watcher_, kT + 6000);
  EXPECT_EQ(ZoneTrackSeam::Tracks(*watcher_), 0u);
  EXPECT_EQ(Incidents().size(), 1u);
}

TEST_F(ZoneHoldTest, WhileTheIncidentIsOpenAnUndecidedPersonJoinsAtOnce) {
  Walk("evt_b", "III", "person_unknown");
  ASSERT_EQ(Incidents().size(), 1u);
  Walk("evt_c", "III", "person_any");
  // evt_a's hold is released into the open incident on its next update.
  Identify("evt_a", "person_any", "");
  const auto incs = Incidents();
  ASSERT_EQ(incs.size(), 1u);
  ASSERT_EQ(incs[0].tracks.size(), 3u);
  EXPECT_EQ(incs[0].tracks[1].row_id, "evt_c");
  EXPECT_EQ(incs[0].tracks[2].row_id, "evt_a");
  // evt_b was last inside 4 s before evt_a joined.
  EXPECT_EQ(incs[0].people, 2);
}

TEST_F(ZoneHoldTest, AGalleryThatCannotAnswerLeavesTheUpdatesGroups) {
  gallery_down_ = true;
  clock_.Set(kT + 3 * kSec);
  Identify("evt_a", "person_known", "per_guest", {"grp_family"});
  EXPECT_TRUE(Incidents().empty());
}

TEST_F(ZoneTrackTest, AMemberFoundExemptInAnIncidentIsMarkedAndPeopleNeverDrop) {
  zones::ZoneDef def = Def({Rule("wr_0000000000000001", zones::kEnter)});
  def.exempt_groups = {"grp_family"};
  def.recognition_grace_seconds = 0;
  Put(def);
  gallery_["per_mum"] = {"grp_family"};
  Walk("evt_a", "III", "person_unknown");
  Walk("evt_b", "III", "person_any");
  ASSERT_EQ(Incidents().size(), 1u);
  ASSERT_EQ(Incidents()[0].people, 2);
  hub_.got.clear();
  Identify("evt_b", "person_known", "per_mum");
  const auto incs = Incidents();
  ASSERT_EQ(incs[0].tracks.size(), 2u);
  EXPECT_TRUE(incs[0].tracks[1].exempt);
  EXPECT_EQ(incs[0].tracks[1].person_id, "per_mum");
  EXPECT_EQ(incs[0].people, 2);
  EXPECT_EQ(Ops(), std::vector<std::string>{"update"});
  // Once marked, nothing more is written for it.
  Identify("evt_b", "person_known", "per_mum");
  EXPECT_EQ(Ops().size(), 1u);
  // An exempt member never joins.
  for (int i = 0; i < 4; ++i) {
    clock_.Advance(base::Millis(kSec));
    Identify("evt_c", "person_known", "per_mum");
  }
  EXPECT_EQ(Incidents()[0].tracks.size(), 2u);
}

TEST_F(ZoneTrackTest, AnIncidentTakesAHundredTracks) {
  Put(Def({Rule("wr_0000000000000001", zones::kEnter)}));
  std::vector<analysis::TrackPath> paths;
  for (size_t i = 0; i <= zones::kMaxIncidentTracks; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "evt_%03zu", i);
    paths.push_back(Path(key, "person_unknown", {}));
  }
  for (int s = 0; s < 3; ++s) {
    for (auto& p : paths) {
      p.points = {At('I', clock_.NowMs())};
      watcher_->Track(p, regions_);
    }
    clock_.Advance(base::Millis(kSec));
  }
  const auto incs = Incidents();
  ASSERT_EQ(incs.size(), 1u);
  EXPECT_EQ(incs[0].tracks.size(), zones::kMaxIncidentTracks);
  EXPECT_EQ(incs[0].tracks.back().row_id, "evt_099");
}

TEST_F(ZoneTrackTest, ARuleForKnownPeopleActsOnTheFirstUpdateAfterRecognition) {
  Put(Def({Rule("wr_0000000000000001", zones::kEnter, "known")}));
  Walk("evt_a", "IIII", "person_any");
  EXPECT_TRUE(Incidents().empty());
  Identify("evt_a", "person_known", "per_guest");
  const auto incs = Incidents();
  ASSERT_EQ(incs.size(), 1u);
  EXPECT_EQ(incs[0].start_ms, kT);
  EXPECT_EQ(incs[0].tracks[0].person_id, "per_guest");
}

TEST_F(ZoneTrackTest, AnEntryNamesTheDisplayedEventItsRowWasMergedInto) {
  Put(Def({Rule("wr_0000000000000001", zones::kEnter)}));
  store::PutEvent(*store_, {.id = "evt_shown", .kind = "person_unknown", .did = "c1", .start_ms = kT});
  store::PutEvent(*store_, {.id = "evt_row", .kind = "person_unknown", .did = "c1", .start_ms = kT});
  store::SetMerged(*store_, "evt_row", "evt_shown");
  Walk("evt_row", "III");
  ASSERT_EQ(Incidents().size(), 1u);
  EXPECT_EQ(Incidents()[0].tracks[0].event_id, "evt_shown");
  EXPECT_EQ(Incidents()[0].tracks[0].row_id, "evt_row");
}

TEST_F(ZoneTrackTest, BadUpdatesAreIgnoredOrTakenAsOutside) {
  Put(Def({Rule("wr_0000000000000001", zones::kEnter)}));
  // No row id, or a kind the zones do not watch.
  Walk("", "IIII");
  Walk("evt_face", "IIII", "face");
  EXPECT_EQ(ZoneTrackSeam::Tracks(*watcher_), 0u);
  // A point far in the past, and points going back, are not taken.
  const int64_t t0 = clock_.NowMs();
  watcher_->Track(Path("evt_a", "person_unknown", {At('I', 1), At('I', t0), At('I', t0 - 500)}), regions_);
  clock_.Advance(base::Millis(kSec));
  Walk("evt_a", "I");
  EXPECT_TRUE(Incidents().empty());  // two points taken so far
  Walk("evt_a", "I");
  ASSERT_EQ(Incidents().size(), 1u);
  EXPECT_EQ(Incidents()[0].start_ms, t0);
  // Ten thousand points in one update.
  std::vector<vision::pipeline::PathPoint> many;
  for (int i = 0; i < 10'000; ++i) many.push_back(At(i % 7 == 0 ? 'N' : 'I', clock_.NowMs() + i));
  zones::WatchRule second = Rule("wr_0000000000000002", zones::kEnter);
  Put(Def({Rule("wr_0000000000000001", zones::kEnter), second}));
  watcher_->Track(Path("evt_many", "person_unknown", many), regions_);
  const auto incs = Incidents();
  ASSERT_EQ(incs.size(), 2u);
  EXPECT_EQ(incs[1].rule_id, second.id);
  EXPECT_EQ(incs[1].start_ms, clock_.NowMs() + 1);  // the first run of three inside points
}

TEST_F(ZoneTrackTest, TracksAreBoundedAndTheStalestGoesFirst) {
  Put(Def({Rule("wr_0000000000000001", zones::kEnter)}));
  Walk("evt_a", "II");
  for (size_t i = 0; i < ZoneWatcher::kMaxTracks; ++i) {
    watcher_->Track(Path("evt_n" + std::to_string(i), "person_unknown", {At('O', clock_.NowMs())}), regions_);
  }
  EXPECT_EQ(ZoneTrackSeam::Tracks(*watcher_), ZoneWatcher::kMaxTracks);
  // evt_a was forgotten: its third point starts a new run.
  Walk("evt_a", "I");
  EXPECT_TRUE(Incidents().empty());
  EXPECT_EQ(ZoneTrackSeam::Tracks(*watcher_), ZoneWatcher::kMaxTracks);
}

TEST_F(ZoneTrackTest, ADisabledRuleFollowsStaysButOpensNothing) {
  zones::WatchRule rule = Rule("wr_0000000000000001", zones::kEnter);
  rule.enabled = false;
  Put(Def({rule}));
  Walk("evt_a", "III");
  EXPECT_TRUE(Incidents().empty());
  rule.enabled = true;
  Put(Def({rule}));  // a reload starts the stays again
  Walk("evt_a", "II");
  EXPECT_TRUE(Incidents().empty());
  Walk("evt_a", "I");
  ASSERT_EQ(Incidents().size(), 1u);
}

}  // namespace
}  // namespace tavrel::worker

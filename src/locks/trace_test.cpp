#include "locks/trace.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tavrel::locks {
namespace {

constexpr int64_t kEvent = 1'780'000'000'000;

// A decision that sees the object in place (similar, with a reference).
TraceDecision InPlace(int64_t at_ms) {
  TraceDecision d;
  d.at_ms = at_ms;
  d.refs = 1;
  d.similarity = 0.9f;
  d.same_threshold = 0.7f;
  d.disp_threshold = 0.3f;
  d.iou = 0.9f;
  return d;
}

TraceDecision Gone(int64_t at_ms) {
  TraceDecision d = InPlace(at_ms);
  d.similarity = 0.2f;
  return d;
}

std::vector<int64_t> Times(const std::vector<TraceDecision>& ds) {
  std::vector<int64_t> out;
  for (const auto& d : ds) out.push_back(d.at_ms);
  return out;
}

TEST(TraceOffTest, TellsAnObjectOutOfPlace) {
  struct Case {
    const char* what;
    void (*change)(TraceDecision&);
    bool off;
  };
  const Case cases[] = {
      {"in place", [](TraceDecision&) {}, false},
      {"dissimilar", [](TraceDecision& d) { d.similarity = 0.1f; }, true},
      {"no reference", [](TraceDecision& d) { d.similarity = 0.1f, d.refs = 0; }, false},
      {"suspended", [](TraceDecision& d) { d.similarity = 0.1f, d.suspended = true; }, false},
      {"shifted", [](TraceDecision& d) { d.detected = true, d.shift = 0.5f; }, true},
      {"shift without a detection", [](TraceDecision& d) { d.shift = 0.5f; }, false},
      {"overlap under half", [](TraceDecision& d) { d.detected = true, d.iou = 0.4f; }, true},
      {"object elsewhere", [](TraceDecision& d) { d.object = true, d.obs = "elsewhere"; }, true},
      {"object missing", [](TraceDecision& d) { d.object = true, d.obs = "missing"; }, true},
      {"object present though dissimilar",
       [](TraceDecision& d) { d.object = true, d.obs = "present", d.similarity = 0.1f; }, false},
      {"object unsure", [](TraceDecision& d) { d.object = true, d.obs = "unsure"; }, false},
  };
  for (const auto& c : cases) {
    TraceDecision d = InPlace(0);
    c.change(d);
    EXPECT_EQ(Off(d), c.off) << c.what;
  }
}

TEST(TraceWindowTest, With250DecisionsKeepsEveryThirdAndTheConclusion) {
  std::vector<TraceDecision> ds;
  // 250 decisions 80 ms apart, the last at the event.
  for (int i = 0; i < 250; ++i) ds.push_back(InPlace(kEvent - (249 - i) * 80));
  TraceWindow w = Window(ds, kEvent, "lock_moved");
  std::vector<int64_t> want;
  for (int i = 0; i <= 249; i += 3) want.push_back(kEvent - (249 - i) * 80);
  EXPECT_EQ(Times(w.kept), want);
  ASSERT_TRUE(w.conclusion);
  EXPECT_EQ(w.conclusion->at_ms, kEvent);

  // A conclusion off the step (the last two decisions come after the
  // event: it is at position 247) is kept in its place.
  ds[248].at_ms = kEvent + 1000;
  ds[249].at_ms = kEvent + 2000;
  w = Window(ds, kEvent - 80, "lock_moved");
  ASSERT_EQ(w.kept.size(), 85u);
  EXPECT_EQ(w.conclusion->at_ms, kEvent - 2 * 80);
  EXPECT_EQ(w.kept[82].at_ms, ds[246].at_ms);
  EXPECT_EQ(w.kept[83].at_ms, ds[247].at_ms);
  EXPECT_EQ(w.kept[84].at_ms, kEvent + 2000);  // position 249
}

TEST(TraceWindowTest, DecisionsAfterTheEventAreKeptButNeverConclude) {
  const std::vector<TraceDecision> ds = {Gone(kEvent - 25'000), InPlace(kEvent - 20'000), Gone(kEvent - 1000),
                                         Gone(kEvent + 4000), Gone(kEvent + 5001)};
  TraceWindow w = Window(ds, kEvent, "lock_moved");
  EXPECT_EQ(Times(w.kept), (std::vector<int64_t>{kEvent - 20'000, kEvent - 1000, kEvent + 4000}));
  ASSERT_TRUE(w.conclusion);
  EXPECT_EQ(w.conclusion->at_ms, kEvent - 1000);
  EXPECT_EQ(w.onset_ms, kEvent - 1000);
}

TEST(TraceWindowTest, OnsetIsTheStartOfTheOffRunEndingAtTheConclusion) {
  struct Case {
    const char* what;
    std::vector<TraceDecision> ds;
    std::string kind;
    int64_t onset;
  };
  const std::vector<Case> cases = {
      {"run of three",
       {InPlace(kEvent - 4000), Gone(kEvent - 3000), Gone(kEvent - 2000), Gone(kEvent)},
       "lock_moved",
       kEvent - 3000},
      {"broken run",
       {Gone(kEvent - 4000), InPlace(kEvent - 3000), Gone(kEvent - 2000), Gone(kEvent)},
       "lock_removed",
       kEvent - 2000},
      {"conclusion in place", {Gone(kEvent - 3000), Gone(kEvent - 2000), InPlace(kEvent)}, "lock_moved", 0},
      {"not a moved or removed event", {Gone(kEvent - 3000), Gone(kEvent)}, "lock_touched", 0},
      {"all off from the window's start",
       {Gone(kEvent - 21'000), Gone(kEvent - 19'000), Gone(kEvent)},
       "lock_moved",
       kEvent - 19'000},
  };
  for (const auto& c : cases) EXPECT_EQ(Window(c.ds, kEvent, c.kind).onset_ms, c.onset) << c.what;
}

TEST(TraceWindowTest, NoDecisionsGiveNoConclusion) {
  TraceWindow w = Window({}, kEvent, "lock_moved");
  EXPECT_TRUE(w.kept.empty());
  EXPECT_FALSE(w.conclusion);
  EXPECT_EQ(w.onset_ms, 0);
  TraceInput in;
  in.kind = "lock_moved";
  in.params = {"medium", "medium", 0};
  in.states = {{"moved", kEvent}};
  const json::OrderedJson doc = TraceDocument(in);
  EXPECT_EQ(doc.dump(),
            R"({"event":"lock_moved","params":{"version":"lock-2026-12-06-object","sensitivity":"medium",)"
            R"("base_sensitivity":"medium","auto_tune_steps":0},"states":[{"state":"moved","at_ms":1780000000000}],)"
            R"("decisions":[],"people":[]})");
}

TEST(TraceKeepTest, StatesOfTwoMinutesAndPeopleThinnedTo60) {
  const std::vector<TraceState> states = {
      {"in_place", kEvent - 120'001}, {"unknown", kEvent - 120'000}, {"moved", kEvent}};
  const auto kept = KeptStates(states, kEvent);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].state, "unknown");

  std::vector<TracePerson> people;
  people.push_back({kEvent - 20'001, 1, "near", 1, 0});
  for (int i = 0; i < 150; ++i) people.push_back({kEvent - 20'000 + i * 100, 2, "near", 1, 0});
  people.push_back({kEvent + 5001, 3, "near", 1, 0});
  const auto near = KeptPeople(people, kEvent);
  ASSERT_EQ(near.size(), 50u);  // 150 in the window, step 3
  EXPECT_EQ(near.front().at_ms, kEvent - 20'000);
  EXPECT_EQ(near[1].at_ms, kEvent - 19'700);
}

TEST(TraceDocumentTest, DecisionsRoundedAndOptionalFieldsLeftOut) {
  TraceDecision d = InPlace(kEvent);
  d.similarity = 0.12345f;
  d.shift = 0.0005f;  // halves away from zero
  d.nearest_m = -1;
  d.brightness = 127.5f;
  d.obs = "present";
  d.meters = 1.23449f;
  EXPECT_EQ(TraceDecisionJson(d).dump(),
            R"({"at_ms":1780000000000,"state":"unknown","similarity":0.123,"detected":false,"shift":0.001,)"
            R"("iou":0.9,"people":0,"nearest_m":-1.0,"vehicles":0,"night":false,"suspended":false,"brightness":128,)"
            R"("refs":1,"obs":"present","meters":1.234})");
  d.similarity = std::nanf("");
  EXPECT_EQ(TraceDecisionJson(d)["similarity"], 0.0);

  TraceInput in;
  in.kind = "lock_moved";
  LockDef def = Defaults();
  def.kind = "object";
  def.shape = json::Json::parse(R"({"box":{"x":0.1,"y":0.1,"w":0.2,"h":0.2}})");
  in.lock = def;
  in.params = {"low", "medium", 1};
  in.window = Window({InPlace(kEvent)}, kEvent, "lock_moved");
  in.people = {{kEvent, 7, "near", 0.5, 0.25}};
  in.track_id = 7;
  in.person_id = "per_0123456789abcdef";
  const json::OrderedJson doc = TraceDocument(in);
  EXPECT_EQ(doc["lock"]["class"], nullptr);
  EXPECT_EQ(doc["lock"]["sensitivity"], "medium");
  EXPECT_EQ(doc["lock"]["triggers"]["moved"], true);
  EXPECT_EQ(doc["params"]["sensitivity"], "low");
  EXPECT_EQ(doc["params"]["similarity_threshold"], json::Float32(0.7f));
  EXPECT_EQ(doc["params"]["displacement_threshold"], json::Float32(0.3f));
  EXPECT_EQ(doc["conclusion"]["at_ms"], kEvent);
  EXPECT_EQ(doc["people"][0]["distance_m"], 0.5);
  EXPECT_EQ(doc["track_id"], 7);
  EXPECT_EQ(doc["person_id"], "per_0123456789abcdef");
}

TEST(TraceDecisionTest, ObservationNamesAreOurOwn) {
  lock::Decision d;
  const std::string name = "missing";
  d.obs = name;
  d.at_ms = 5;
  const TraceDecision t = FromDecision(d);
  EXPECT_EQ(t.obs, "missing");
  EXPECT_NE(t.obs.data(), name.data());
  d.obs = "nonsense";
  EXPECT_EQ(FromDecision(d).obs, "unsure");
  d.obs = {};
  EXPECT_TRUE(FromDecision(d).obs.empty());
}

}  // namespace
}  // namespace tavrel::locks

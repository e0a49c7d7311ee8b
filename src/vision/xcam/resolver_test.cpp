#include "vision/xcam/resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/json.h"
#include "vision/xcam/household_testing.h"
#include "vision/xcam/table_model_testing.h"
#include "vision/xcam/time_text.h"
#include "vision/xcam/train.h"

namespace tavrel::xcam {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr float kQuery = 100;  // the key of the track being named

// Local times of the household in Berlin (+02:00 in May).
int64_t At(const char* local) { return *ParseTime(std::string("2026-05-") + local + "+02:00"); }

class ResolverTest : public ::testing::Test {
 protected:
  ResolverTest() : resolver_(base::Zone::Named("Europe/Berlin")) {}

  // A track with one look (a deep vector, so the sweep has clothes to
  // strip) and its key as gait.
  static Track Make(const std::string& id, const std::string& person, const std::string& camera, int64_t start_ns,
                    int64_t end_ns, float key) {
    Track t;
    t.id = id;
    t.person = person;
    t.camera = camera;
    t.start_ns = start_ns;
    t.end_ns = end_ns;
    Sample s;
    s.at_ns = start_ns;
    s.deep = {1, 0};
    s.colour = {0, 1};
    t.samples = {s};
    t.gait = {key};
    return t;
  }
  // The new, unnamed track on camera "n" at 1 May 12:00 for 10 s.
  Track Query() { return Make("q", "", "n", At("01T12:00:00"), At("01T12:00:10"), kQuery); }
  // A named track of person on camera, minutes before the query's start.
  Track Before(const std::string& id, const std::string& person, const std::string& camera, int minutes, float key) {
    int64_t start = At("01T12:00:00") - minutes * 60 * kSecond;
    return Make(id, person, camera, start, start + 10 * kSecond, key);
  }
  void Install(std::shared_ptr<const Model> day, std::shared_ptr<const Model> body = nullptr,
               std::shared_ptr<const Graph> graph = nullptr) {
    resolver_.SetModels({std::move(day), std::move(body), std::move(graph)});
  }
  static std::shared_ptr<TableModel> DayModel(TableModel::Table t, OperatingPoint op = Ready(0.7, 0.2)) {
    auto m = std::make_shared<TableModel>("day", std::move(t));
    m->op = op;
    return m;
  }
  static std::shared_ptr<TableModel> BodyModel(TableModel::Table t, OperatingPoint op, OperatingPoint hint = {}) {
    auto m = std::make_shared<TableModel>("body", std::move(t));
    m->op = op;
    m->hint = hint;
    return m;
  }

  Resolver resolver_;
};

TEST_F(ResolverTest, DecidesNothingForUnknownNamedStrangerOrEmptyTracks) {
  Install(DayModel({{{kQuery, 1}, 0.99}}, Ready(0, 0)));
  resolver_.Update(Before("a1", "A", "c1", 30, 1));
  Track named = Query();
  named.id = "named";
  named.person = "B";
  Track stranger = Query();
  stranger.id = "stranger";
  stranger.stranger = true;
  Track empty = Query();
  empty.id = "empty";
  empty.samples.clear();
  empty.gait.clear();
  for (const Track& t : {named, stranger, empty}) resolver_.Update(t);
  for (const char* id : {"missing", "named", "stranger", "empty"}) {
    Decision d = resolver_.Decide(id);
    EXPECT_TRUE(d.person.empty() && d.score == 0 && d.hint.empty()) << id;
  }
  resolver_.Update(Query());
  EXPECT_EQ(resolver_.Decide("q").person, "A");
}

// A cell-free link from camera c to n for gaps of 0 to 60 s.
std::shared_ptr<Graph> LinkToN(const std::string& from) {
  auto g = std::make_shared<Graph>();
  Link l;
  l.from = from;
  l.to = "n";
  l.lo_ms = 0;
  l.hi_ms = 60'000;
  l.exit_ok.fill(true);
  l.entry_ok.fill(true);
  l.valid = true;
  g->links.push_back(l);
  return g;
}

TEST_F(ResolverTest, NamesByAppearanceOrByHandoff) {
  Track a = Before("a1", "A", "C", 1, 1);  // ends 50 s before the query starts
  a.has_exit = true;
  Track q = Query();
  q.has_entry = true;
  resolver_.Update(a);
  resolver_.Update(Before("b1", "B", "c2", 30, 2));
  resolver_.Update(q);
  auto day = DayModel({{{kQuery, 1}, 0.82}, {{kQuery, 2}, 0.40}});
  Install(day);
  Decision d = resolver_.Decide("q");
  EXPECT_EQ(d.person, "A");
  EXPECT_EQ(d.by, "appearance");
  EXPECT_EQ(d.score, 0.82);
  EXPECT_EQ(d.second, 0.40);
  EXPECT_FLOAT_EQ(d.confidence, 0.3f);
  EXPECT_EQ(json::Dump(DecisionJson(d)),
            R"({"person":"A","by":"appearance","score":0.82,"second":0.4,"confidence":0.3})");

  auto with_handoff = DayModel({{{kQuery, 1}, 0.82}, {{kQuery, 2}, 0.40}}, Ready(0.7, 0.2, 0.6, 0.1));
  Install(with_handoff, nullptr, LinkToN("C"));
  d = resolver_.Decide("q");
  EXPECT_EQ(d.by, "handoff");
  EXPECT_EQ(d.from, "C");
  EXPECT_FLOAT_EQ(d.confidence, 0.3875f);
  // Without a link from C nobody walked in: appearance again.
  Install(with_handoff, nullptr, LinkToN("other"));
  EXPECT_EQ(resolver_.Decide("q").by, "appearance");
}

TEST(DecideTest, RuleAndConfidence) {
  std::vector<PersonScore> two{{"A", 0.82, "c1"}, {"B", -0.3, "c2"}};
  Decision d = Apply(Ready(0.7, 0.82), two, {});
  EXPECT_EQ(d.second, 0) << "a negative runner-up counts as 0";
  EXPECT_EQ(d.person, "A") << "the lead is the top score itself";
  EXPECT_TRUE(Apply(Ready(0.7, 0.83), two, {}).person.empty());
  EXPECT_EQ(Apply(Ready(0.7, 0.2), two, {}).score, 0.82);
  OperatingPoint not_ready = Ready(0, 0);
  not_ready.ready = false;
  EXPECT_EQ(Apply(not_ready, two, {}).score, 0) << "a point not ready decides nothing";
  EXPECT_EQ(Apply(Ready(0, 0), {}, {}).score, 0);
  OperatingPoint nan = Ready(std::nan(""), 0);
  EXPECT_TRUE(Apply(nan, two, {}).person.empty()) << "a NaN threshold never passes";

  // Thresholds of 1 or more: 0.2, handoff 0.25, body 0.15, whatever the score.
  std::vector<PersonScore> top{{"A", 1.5, "c1"}};
  std::vector<Candidate> from{{"A", "C", 0, 1}};
  EXPECT_FLOAT_EQ(Apply(Ready(1, 0), top, {}).confidence, 0.2f);
  EXPECT_FLOAT_EQ(Apply(Ready(2, 0, 1, 0), top, from).confidence, 0.25f);
  EXPECT_FLOAT_EQ(ApplyBody(Ready(1.2, 0), {}, top).confidence, 0.15f);
  EXPECT_EQ(Confidence(0.5, 0.7), 0.2f) << "clamped below";
  EXPECT_EQ(Confidence(3, 0.5), 0.45f) << "clamped above";
  // The last candidate naming the top person gives From.
  std::vector<Candidate> both{{"A", "C1", 0, 1}, {"B", "C2", 0, 1}, {"A", "C3", 0, 1}};
  EXPECT_EQ(Apply(Ready(2, 0, 0.5, 0), top, both).from, "C3");
}

TEST_F(ResolverTest, OneKnownPersonHasNoRunnerUp) {
  resolver_.Update(Before("a1", "A", "c1", 30, 1));
  resolver_.Update(Query());
  Install(DayModel({{{kQuery, 1}, 0.82}}, Ready(0.7, 0.82)));
  Decision d = resolver_.Decide("q");
  EXPECT_EQ(d.person, "A");
  EXPECT_EQ(d.second, 0);
  Install(DayModel({{{kQuery, 1}, 0.82}}, Ready(0.7, 0.83)));
  EXPECT_TRUE(resolver_.Decide("q").person.empty());
}

TEST_F(ResolverTest, BodyHintWhenTheDayModelNamesNobody) {
  resolver_.Update(Before("a1", "A", "c1", 30, 1));
  resolver_.Update(Before("b1", "B", "c1", 40, 2));
  resolver_.Update(Query());
  OperatingPoint op = Ready(0.95, 0);
  op.ready = false;
  Install(DayModel({{{kQuery, 1}, 0.5}, {{kQuery, 2}, 0.45}}),
          BodyModel({{{kQuery, 1}, 0.3}, {{kQuery, 2}, 0.9}}, op, Ready(0.8, 0.1)));
  Decision d = resolver_.Decide("q");
  EXPECT_TRUE(d.person.empty());
  EXPECT_EQ(d.confidence, 0);
  EXPECT_EQ(d.hint, "B");
  EXPECT_EQ(d.hint_by, "body");
  EXPECT_EQ(d.hint_score, 0.9);
  EXPECT_EQ(d.score, 0.9) << "the body model's scores, not the day model's";
  EXPECT_EQ(d.second, 0.3);
  EXPECT_EQ(json::Dump(DecisionJson(d)),
            R"({"score":0.9,"second":0.3,"confidence":0.0,"hint":"B","hint_by":"body","hint_score":0.9})");
  // A ready body point names by "body".
  Install(nullptr, BodyModel({{{kQuery, 2}, 0.9}}, Ready(0.8, 0)));
  d = resolver_.Decide("q");
  EXPECT_EQ(d.by, "body");
  EXPECT_FLOAT_EQ(d.confidence, 0.2f + 0.25f * 0.5f - 0.05f);
}

// A's named track on another camera at the times given (offsets from the
// query's start and end, in seconds) against a gallery track of A.
struct NearCase {
  const char* name;
  std::string camera;
  double start_after_end_s;  // start = query end + this
  double end_after_start_s;  // end = query start + this
  bool proposed;
};

TEST_F(ResolverTest, PeopleSeenElsewhereMeanwhileAreNeverProposed) {
  const NearCase cases[] = {
      {"overlapping", "c2", -5, 5, false},
      {"the same camera", "n", -5, 5, true},
      {"ends one second after the start", "c2", -5, 1, true},
      {"ends just over a second after the start", "c2", -5, 1.001, false},
      {"starts just under a second after the end", "c2", 0.999, 30, false},
      {"starts one second after the end", "c2", 1, 30, true},
  };
  for (const NearCase& c : cases) {
    resolver_.Reset();
    Track q = Query();
    Track o = Make("o", "A", c.camera, q.end_ns + int64_t(c.start_after_end_s * 1e9),
                   q.start_ns + int64_t(c.end_after_start_s * 1e9), 3);
    if (o.end_ns < o.start_ns) o.start_ns = o.end_ns - kSecond;
    resolver_.Update(Before("a1", "A", "c1", 30, 1));
    resolver_.Update(o);
    resolver_.Update(q);
    Install(DayModel({{{kQuery, 1}, 0.9}}), BodyModel({{{kQuery, 1}, 0.9}}, Ready(0.8, 0)));
    EXPECT_EQ(resolver_.Decide("q").person == "A", c.proposed) << c.name;
  }
}

TEST_F(ResolverTest, GalleriesHoldOnlyEarlierTracks) {
  // On the query's own camera, so neither counts as seen elsewhere.
  Track q = Query();
  resolver_.Update(Make("same", "A", "n", q.start_ns, q.end_ns - kSecond, 1));
  resolver_.Update(Make("later", "B", "n", q.start_ns + kSecond, q.end_ns + kSecond, 2));
  resolver_.Update(q);
  Install(DayModel({{{kQuery, 1}, 0.9}, {{kQuery, 2}, 0.9}}), BodyModel({{{kQuery, 1}, 0.9}}, Ready(0.8, 0)));
  Decision d = resolver_.Decide("q");
  EXPECT_TRUE(d.person.empty());
  EXPECT_EQ(d.score, 0) << "no gallery, no scores";
}

TEST_F(ResolverTest, DayGalleriesKeepTracksConsistentWithTheLatest) {
  // A's latest track (a2) and an earlier one the model does not take for
  // A: only a2 is compared, even though a1 would score higher.
  resolver_.Update(Before("a1", "A", "c1", 60, 1));
  resolver_.Update(Before("a2", "A", "c1", 30, 2));
  resolver_.Update(Query());
  Install(DayModel({{{kQuery, 1}, 0.95}, {{kQuery, 2}, 0.75}, {{1, 2}, 0.49}}));
  EXPECT_EQ(resolver_.Decide("q").score, 0.75);
  Install(DayModel({{{kQuery, 1}, 0.95}, {{kQuery, 2}, 0.75}, {{1, 2}, 0.5}}));
  EXPECT_EQ(resolver_.Decide("q").score, 0.95);
}

TEST_F(ResolverTest, YesterdayIsComparedByBodyOnly) {
  Track a = Make("a", "A", "c1", At("01T23:58:00"), At("01T23:59:00"), 1);
  Track q = Make("q", "", "n", At("02T00:05:00"), At("02T00:05:10"), kQuery);
  resolver_.Update(a);
  resolver_.Update(q);
  Install(DayModel({{{kQuery, 1}, 0.99}}, Ready(0.5, 0)));
  EXPECT_EQ(resolver_.Decide("q").score, 0) << "the day model has no gallery";
  Install(DayModel({{{kQuery, 1}, 0.99}}, Ready(0.5, 0)), BodyModel({{{kQuery, 1}, 0.9}}, Ready(0.8, 0)));
  Decision d = resolver_.Decide("q");
  EXPECT_EQ(d.person, "A");
  EXPECT_EQ(d.by, "body");
}

TEST_F(ResolverTest, ANewDayDropsOrStripsYesterdaysTracks) {
  auto body = BodyModel({{{kQuery, 1}, 0.9}}, Ready(0.8, 0));
  Install(nullptr, body);
  resolver_.Update(Make("kept", "", "c1", At("01T23:50:00"), At("01T23:55:00"), 2));
  resolver_.Update(Make("dropped", "", "c1", At("01T23:40:00"), At("01T23:50:00"), 3));
  resolver_.Update(Make("ten", "", "c1", At("01T23:45:00"), At("01T23:53:00"), 4));
  Track stranger = Make("stranger", "", "c1", At("01T23:40:00"), At("01T23:50:00"), 5);
  stranger.stranger = true;
  resolver_.Update(stranger);
  Track named = Make("named", "A", "c1", At("01T23:40:00"), At("01T23:50:00"), 1);
  resolver_.Update(named);
  resolver_.Update(Make("q1", "", "n", At("01T23:59:00"), At("01T23:59:10"), kQuery));
  EXPECT_EQ(resolver_.Decide("q1").person, "A");
  int embeds = body->embeds;
  EXPECT_EQ(resolver_.Len(), 6u);

  Track first = Make("q", "", "n", At("02T00:03:00"), At("02T00:03:10"), kQuery);
  resolver_.Update(first);
  // Kept: ended within 10 minutes (strictly) of the first track; named
  // ones stay stripped; the first track and the last of yesterday stay.
  EXPECT_EQ(resolver_.Len(), 4u);
  EXPECT_EQ(resolver_.People(), std::vector<std::string>{"A"});
  Decision d = resolver_.Decide("q");
  EXPECT_EQ(d.person, "A") << "the body model still sees the stripped track";
  EXPECT_EQ(body->embeds, embeds + 1) << "only the query: the stripped track's body embedding was kept";
  body->embeds = 0;
  body->with_deep = 0;
  Install(nullptr, body);
  resolver_.Decide("q");
  EXPECT_EQ(body->embeds, 2);
  EXPECT_EQ(body->with_deep, 1) << "the stripped track has no deep vector left";
  EXPECT_FALSE(named.samples[0].deep.empty()) << "the caller's track keeps its clothes";
  resolver_.Forget("", "A");
  resolver_.Forget("kept", "");
  EXPECT_EQ(resolver_.Len(), 2u);
}

TEST_F(ResolverTest, LateTracksStartNoSweep) {
  resolver_.Update(Make("today", "", "n", At("02T09:00:00"), At("02T09:00:10"), 1));
  resolver_.Update(Make("late", "", "c1", At("01T20:00:00"), At("01T20:01:00"), 2));
  resolver_.Update(Make("later", "", "c1", At("02T10:00:00"), At("02T10:00:10"), 3));
  EXPECT_EQ(resolver_.Len(), 3u);
  resolver_.Update(Make("next", "", "c1", At("03T10:00:00"), At("03T10:00:10"), 4));
  EXPECT_EQ(resolver_.Len(), 1u);
}

TEST_F(ResolverTest, EmbeddingsAreCachedUntilTheTrackOrTheModelsChange) {
  resolver_.Update(Before("a1", "A", "c1", 30, 1));
  resolver_.Update(Before("b1", "B", "c1", 20, 2));
  resolver_.Update(Query());
  auto day = DayModel({{{kQuery, 1}, 0.9}});
  Install(day);
  resolver_.Decide("q");
  EXPECT_EQ(day->embeds, 3) << "two gallery tracks and the query";
  resolver_.Decide("q");
  EXPECT_EQ(day->embeds, 3) << "the query's embedding is kept with it too";
  Install(day);
  resolver_.Decide("q");
  EXPECT_EQ(day->embeds, 6) << "the same models again still empty the caches";
  resolver_.Update(Before("a1", "A", "c1", 30, 1));
  resolver_.Decide("q");
  EXPECT_EQ(day->embeds, 7) << "only the changed track";
  resolver_.Update(Query());
  resolver_.Decide("q");
  EXPECT_EQ(day->embeds, 8) << "a changed query is embedded again";
  EXPECT_EQ(resolver_.Models().day, day);
  resolver_.Reset();
  EXPECT_EQ(resolver_.Len(), 0u);
  EXPECT_EQ(resolver_.Models().day, day) << "Reset keeps the models";
}

// The resolver scores plain learned models through its tables and any other
// model through Prob: on a simulated household both name the same, with
// the same figures to the bit, while tracks come, change and go.
// A simulated household of days, its tracks oldest first, and its own day
// and body models (the body model's point ready at 0.6).
struct Trained {
  Household h;
  std::shared_ptr<Model> day, body;
};
Trained TrainedHousehold(int days) {
  HouseholdOptions ho;
  ho.days = days;
  ho.visits = 5;
  Trained t{SimulateHousehold(ho), nullptr, nullptr};
  std::sort(t.h.tracks.begin(), t.h.tracks.end(),
            [](const Track& a, const Track& b) { return a.start_ns < b.start_ns; });
  TrainOptions o;
  o.loc = base::Zone();
  o.now_ns = ho.start_ns;
  t.day = std::make_shared<Model>(Train(t.h.tracks, o));
  o.kind = "body";
  t.body = std::make_shared<Model>(Train(t.h.tracks, o));
  t.body->op = Ready(0.6, 0.05);
  return t;
}

TEST(ResolverTablesTest, DecideAsThroughModelProb) {
  auto [h, day, body] = TrainedHousehold(5);
  body->hint = Ready(0.3, 0);
  auto graph = std::make_shared<Graph>(LearnGraph(h.tracks));
  // The same models scored through Prob: a subclass is never tabled.
  struct ThroughProb : Model {
    explicit ThroughProb(const Model& m) : Model(m) {}
  };
  int named = 0, by_body = 0, compared = 0;
  for (double threshold : {2.0, 0.5}) {
    day->op = Ready(threshold, 0.05, threshold, 0.05);
    auto plain_day = std::make_shared<ThroughProb>(*day);
    auto plain_body = std::make_shared<ThroughProb>(*body);
    Resolver tabled{base::Zone()}, plain{base::Zone()};
    tabled.SetModels({day, body, graph});
    plain.SetModels({plain_day, plain_body, graph});
    for (size_t i = 0; i < h.tracks.size(); ++i) {
      const Track& t = h.tracks[i];
      Track unnamed = t;
      unnamed.person.clear();
      unnamed.stranger = false;
      for (Resolver* r : {&tabled, &plain}) {
        r->Update(unnamed);
        if (i % 11 == 0) r->Forget(h.tracks[i / 2].id, "");
      }
      Decision a = tabled.Decide(t.id), b = plain.Decide(t.id);
      ++compared;
      ASSERT_EQ(DecisionJson(a).dump(), DecisionJson(b).dump()) << t.id;
      ASSERT_EQ(a.score, b.score);
      ASSERT_EQ(a.second, b.second);
      ASSERT_EQ(a.hint_score, b.hint_score);
      named += !a.person.empty();
      by_body += a.by == "body" || a.hint_by == "body";
      for (Resolver* r : {&tabled, &plain}) r->Update(t);
    }
  }
  EXPECT_GT(named, 20) << "of " << compared;
  EXPECT_GT(by_body, 5);
}

// A running track's looks come one at a time and are now and then thinned,
// and the view service may place its earlier looks anew on every call (a
// shape reads that), through Update's hook: the resolver that kept the
// sums and projections of the earlier looks decides as one that is handed
// the placed track and describes it afresh, to the bit.
TEST(ResolverLooksTest, GrowingTracksDecideAsDescribedAfresh) {
  auto [h, day, body] = TrainedHousehold(3);
  day->op = Ready(0.5, 0.05, 0.5, 0.05);
  // joint takes each version through UpdateAndDecide, as the look service
  // does.
  Resolver kept{base::Zone()}, fresh{base::Zone()}, joint{base::Zone()};
  for (Resolver* r : {&kept, &fresh, &joint}) r->SetModels({day, body, nullptr});
  for (Track& t : h.tracks)
    for (Sample& s : t.samples) {
      s.scene = 30;
      s.shoulder_torso = 0.5f;
    }
  int compared = 0, named = 0, thinned = 0, named_ended = 0;
  for (const Track& t : h.tracks) {
    thinned += t.samples.size() > 2;
    Track growing = t;
    growing.person.clear();
    growing.samples.clear();
    growing.open = true;
    for (size_t k = 0; k < t.samples.size(); ++k) {
      growing.samples.push_back(t.samples[k]);
      // Now and then the earlier looks thin out, as the engine's do.
      if (k == 2) growing.samples.erase(growing.samples.begin());
      // The kept resolver's copy is placed by the caller's hook, the fresh
      // one is handed the placed track.
      auto place = [k](std::vector<Sample>& samples) {
        for (Sample& s : samples) {
          s.scene = float(20 + k);
          s.shoulder_torso = 0.5f + 0.05f * float(k);
        }
      };
      Track placed = growing;
      place(placed.samples);
      kept.Update(growing, place);
      fresh.Forget(growing.id, "");
      fresh.Update(placed);
      const Decision a = kept.Decide(t.id), b = fresh.Decide(t.id), c = joint.UpdateAndDecide(growing, place);
      ++compared;
      named += !a.person.empty();
      ASSERT_EQ(DecisionJson(a).dump(), DecisionJson(b).dump()) << t.id << " at " << k;
      ASSERT_EQ(a.score, b.score);
      ASSERT_EQ(DecisionJson(c).dump(), DecisionJson(b).dump()) << t.id << " at " << k;
      ASSERT_EQ(c.score, b.score);
    }
    for (Resolver* r : {&kept, &fresh}) r->Update(t);
    // The ended track, named or not, as Update and Decide take it.
    const Decision ended = joint.UpdateAndDecide(t);
    ASSERT_EQ(DecisionJson(ended).dump(), DecisionJson(fresh.Decide(t.id)).dump()) << t.id;
    named_ended += t.Labelled() && ended.person.empty();
  }
  EXPECT_GT(named_ended, 10);
  EXPECT_GT(compared, 100);
  EXPECT_GT(thinned, 20);
  EXPECT_GT(named, 10) << "of " << compared;
}

// Run under ThreadSanitizer (testdata/tsan.cmake): updates, decisions and
// model reads from several tasks at once.
TEST_F(ResolverTest, ConcurrentUpdatesDecisionsAndModelReads) {
  auto day = DayModel({{{kQuery, 1}, 0.9}});
  Install(day, nullptr, LinkToN("c1"));
  std::atomic<int> named{0};
  std::vector<std::jthread> tasks;
  for (int w = 0; w < 3; ++w)
    tasks.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
        resolver_.Update(Before(id, i % 2 ? "A" : "", "c1", 30, i % 2 ? 1 : 7));
        Track q = Query();
        q.id = "q" + id;
        resolver_.Update(q);
        if (resolver_.Decide(q.id).person == "A") ++named;
      }
    });
  tasks.emplace_back([&] {
    for (int i = 0; i < 400; ++i) {
      InstalledModels m = resolver_.Models();
      if (m.graph) {
        ASSERT_EQ(m.graph->links.size(), 1u);
      }
      if (i % 50 == 0) resolver_.SetModels(m);
    }
  });
  tasks.clear();
  EXPECT_EQ(resolver_.Len(), 3u * 400);
  EXPECT_GT(named.load(), 0);
}

}  // namespace
}  // namespace tavrel::xcam

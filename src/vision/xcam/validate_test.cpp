#include "vision/xcam/validate.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/json.h"
#include "vision/xcam/errors.h"
#include "vision/xcam/household_testing.h"
#include "vision/xcam/model_json.h"
#include "vision/xcam/resolver.h"
#include "vision/xcam/table_model_testing.h"
#include "vision/xcam/time_text.h"

namespace tavrel::xcam {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

// A query of person truth (empty: a stranger) whose best score is top for
// person best, with the runner-up's score when second >= -1.
Query Q(const std::string& truth, const std::string& best, double top, double second = -2, bool candidate = false) {
  Query q;
  q.truth = truth;
  q.camera = "c1";
  q.view = "front";
  q.scores.push_back({best, top, "c2"});
  if (second >= -1) q.scores.push_back({best == "X" ? "Y" : "X", second, "c3"});
  if (candidate) q.cands.push_back({best, "c2", 0, 1});
  q.eligible = !truth.empty();
  if (q.eligible) q.truth_cam = "c2";
  return q;
}

// n queries: `wrong` named wrongly at 0.8, the rest correctly at 0.9.
std::vector<Query> Mix(int n, int wrong) {
  std::vector<Query> qs;
  for (int i = 0; i < n; ++i) qs.push_back(i < wrong ? Q("A", "B", 0.8) : Q("A", "A", 0.9));
  return qs;
}

TEST(ChoosePointTest, AllowsFloorOfTheLimitTimesTheQueriesWrong) {
  struct Case {
    int n, wrong;
    double appearance;
    int64_t correct, named_wrong;
  } cases[] = {
      {199, 1, 0.9, 198, 0},  // 0.995 allows none
      {200, 1, 0.8, 199, 1},  // 1.0 allows one
      {400, 2, 0.8, 398, 2},
      {400, 3, 0.9, 397, 0},
  };
  for (const Case& c : cases) {
    OperatingPoint p = ChooseOperatingPoint(Mix(c.n, c.wrong), 100, false, 0.005);
    EXPECT_EQ(p.appearance, c.appearance) << c.n << "/" << c.wrong;
    EXPECT_EQ(p.correct, c.correct) << c.n << "/" << c.wrong;
    EXPECT_EQ(p.wrong, c.named_wrong) << c.n << "/" << c.wrong;
    EXPECT_EQ(p.queries, c.n);
    EXPECT_TRUE(p.ready);
    EXPECT_EQ(p.handoff, p.appearance) << "no handoff: both pairs equal";
  }
  OperatingPoint p = ChooseOperatingPoint(Mix(199, 0), 200, false, 0.005);
  EXPECT_FALSE(p.ready);
  EXPECT_EQ(p.why, "needs ≥ 200 held-out queries, has 199");
  EXPECT_EQ(p.correct, 199) << "the thresholds and figures are kept";
}

TEST(ChoosePointTest, TiesGoToTheLowerThresholdThenTheLowerMargin) {
  // 0.5 names the stranger wrongly and the limit allows one: 0.5 and 0.7
  // both name one correctly, and the lower wins.
  std::vector<Query> qs{Q("A", "A", 0.7), Q("", "B", 0.5)};
  for (int i = 0; i < 198; ++i) qs.push_back(Query());
  OperatingPoint p = ChooseOperatingPoint(qs, 200, false, 0.005);
  EXPECT_EQ(p.appearance, 0.5);
  EXPECT_EQ(p.wrong, 1) << "the stranger counts as wrong";
  EXPECT_EQ(p.eligible, 1) << "and is never eligible";
  EXPECT_EQ(p.recall, 1);
  EXPECT_NEAR(p.far, 1.0 / 200, 1e-15);
  // Margin 0 names the close call wrongly; 0.02 and 0.05 both name one
  // correctly, and the lower wins.
  qs = {Q("A", "A", 0.7, 0.6), Q("", "X", 0.7, 0.69)};
  p = ChooseOperatingPoint(qs, 1, false, 0.005);
  EXPECT_EQ(p.appearance, 0.7);
  EXPECT_EQ(p.app_margin, 0.02);
  EXPECT_EQ(p.correct, 1);
  EXPECT_EQ(p.wrong, 0);
}

TEST(ChoosePointTest, HandoffNamesBelowTheAppearanceThreshold) {
  std::vector<Query> qs{Q("A", "A", 0.9), Q("B", "B", 0.6, -2, true), Q("C", "D", 0.6)};
  OperatingPoint p = ChooseOperatingPoint(qs, 1, true, 0.005);
  EXPECT_EQ(p.appearance, 0.9);
  EXPECT_EQ(p.handoff, 0.6);
  EXPECT_EQ(p.correct, 2);
  EXPECT_EQ(Breakdown(qs, p, true).at("all").by_handoff, 1);
  p = ChooseOperatingPoint(qs, 1, false, 0.005);
  EXPECT_EQ(p.handoff, 0.9) << "without handoff the handoff pair is the appearance pair";
  EXPECT_EQ(p.correct, 1);
  EXPECT_EQ(OutcomeOf(Ready(0.5, 0), false, qs[2]), Outcome::kWrong);
  EXPECT_EQ(OutcomeOf(Ready(0.5, 0), false, qs[1]), Outcome::kCorrect);
  EXPECT_EQ(OutcomeOf(Ready(0.95, 0), false, qs[0]), Outcome::kNobody);
}

TEST(ChoosePointTest, NoQueriesOrNoCorrectName) {
  OperatingPoint p = ChooseOperatingPoint({}, 200, true, 0.005);
  EXPECT_FALSE(p.ready);
  EXPECT_EQ(p.queries, 0);
  EXPECT_EQ(p.far, 0);
  EXPECT_EQ(p.far_upper, 0);
  EXPECT_EQ(p.why, "needs ≥ 200 held-out queries, has 0");
  EXPECT_EQ(p.appearance, 2);
  std::vector<Query> strangers(3, Q("", "A", 0.9));
  p = ChooseOperatingPoint(strangers, 3, true, 0.005);
  EXPECT_FALSE(p.ready);
  EXPECT_EQ(p.why, "no threshold names anyone within the wrong-name limit");
  EXPECT_EQ(p.appearance, 2);
  EXPECT_EQ(p.handoff, 2);
  EXPECT_NEAR(p.far_upper, 1 - std::pow(0.05, 1.0 / 3), 1e-9);
}

TEST(BinomTest, UpperBoundsAndDistribution) {
  EXPECT_NEAR(BinomUpper(0, 200, 0.05), 1 - std::pow(0.05, 1.0 / 200), 1e-12);
  EXPECT_NEAR(BinomUpper(0, 200, 0.05), 0.01487, 5e-6);
  EXPECT_NEAR(BinomUpper(1, 200, 0.05), 0.02350, 5e-6);
  EXPECT_EQ(BinomUpper(5, 5, 0.05), 1);
  // P(X <= 1) = (1-p)^n + n p (1-p)^(n-1), and the whole sum is 1.
  EXPECT_NEAR(BinomCDF(1, 20, 0.1), std::pow(0.9, 20) + 20 * 0.1 * std::pow(0.9, 19), 1e-12);
  EXPECT_NEAR(BinomCDF(19, 20, 0.3) + std::pow(0.3, 20), 1, 1e-12);
  EXPECT_EQ(BinomCDF(20, 20, 0.3), 1);
  EXPECT_EQ(BinomCDF(-1, 20, 0.3), 0);
}

TEST(BreakdownTest, CountsByPairViewAndCamera) {
  // Wrong on camera b: the top person was best seen on a.
  Query wrong = Q("A", "B", 0.9);
  wrong.camera = "b";
  wrong.scores[0].camera = "a";
  wrong.truth_cam = "z";
  // Correct on c1, with the true person best seen on c2.
  Query right = Q("A", "A", 0.9, -2, true);
  // Without scores nor a true camera: no pair entry.
  Query none;
  none.camera = "c1";
  none.view = "back";
  std::map<std::string, Counts> b = Breakdown(std::vector<Query>{wrong, right, none}, Ready(0.8, 0, 0.8, 0), true);
  std::vector<std::string> keys;
  for (const auto& [key, c] : b) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"all", "camera:b", "camera:c1", "pair:a|b", "pair:c1|c2", "view:back",
                                            "view:front"}));
  EXPECT_EQ(b["all"].queries, 3);
  EXPECT_EQ(b["all"].correct, 1);
  EXPECT_EQ(b["all"].wrong, 1);
  EXPECT_EQ(b["all"].eligible, 2);
  EXPECT_EQ(b["all"].by_handoff, 1);
  EXPECT_EQ(b["pair:a|b"].wrong, 1);
  EXPECT_EQ(b["camera:b"].wrong, 1);
  EXPECT_EQ(b["camera:c1"].queries, 2);
  EXPECT_EQ(b["view:front"].queries, 2);

  Status s;
  s.cameras = {{"a", 4, 2}, {"c1", 9, 5}};
  ApplyBreakdown(b, s);
  ASSERT_EQ(s.cameras.size(), 3u);
  EXPECT_EQ(s.cameras[0].queries, 0) << "a had no query";
  EXPECT_EQ(s.cameras[1].camera, "b") << "added in camera order";
  EXPECT_EQ(s.cameras[2].tracks, 9);
  EXPECT_EQ(s.cameras[2].queries, 2);
  EXPECT_EQ(s.cameras[2].recall, 1);
  ASSERT_EQ(s.pairs.size(), 2u);
  EXPECT_EQ(s.pairs[0].key, "a|b");
  EXPECT_EQ(s.views[1].key, "front");
}

TEST(SelectDayTest, KeepsTheRawModelOnlyWhenItIsBetterWithoutMoreWrongNames) {
  OperatingPoint learned, raw;
  learned.correct = 50;
  learned.wrong = 2;
  raw.correct = 60;
  raw.wrong = 2;
  EXPECT_TRUE(PrefersRaw(learned, raw));
  learned.wrong = 1;
  EXPECT_FALSE(PrefersRaw(learned, raw));
  learned.correct = 60;
  learned.wrong = 2;
  EXPECT_FALSE(PrefersRaw(learned, raw));
}

// One labelled day of person A on three cameras, with one more day of
// other people so the day model could be trained.
TEST(ValidateTest, PeopleSeenElsewhereMeanwhileAreNotEligible) {
  int64_t ten = *ParseTime("2026-01-05T10:00:00Z");
  auto make = [](std::string id, std::string person, std::string camera, int64_t start, int64_t end, float key) {
    Track t;
    t.id = std::move(id);
    t.person = std::move(person);
    t.camera = std::move(camera);
    t.start_ns = start;
    t.end_ns = end;
    t.gait = {key};
    return t;
  };
  std::vector<Track> tracks{
      make("a1", "A", "c1", ten, ten + 10 * kSecond, 1),
      make("a2", "A", "c2", ten + 600 * kSecond, ten + 660 * kSecond, 2),
      make("a3", "A", "c3", ten + 630 * kSecond, ten + 700 * kSecond, 3),
      make("a4", "A", "c1", ten + 900 * kSecond, ten + 910 * kSecond, 4),
  };
  ValidateOptions o;
  o.loc = base::Zone();
  o.no_graph = true;
  o.fit = [](std::span<const Track>) { return std::make_unique<TableModel>("day", TableModel::Table{}, 0.9); };
  Validation v = Validate(tracks, o);
  ASSERT_EQ(v.queries.size(), 4u);
  EXPECT_FALSE(v.queries[0].eligible) << "no earlier track of A";
  EXPECT_FALSE(v.queries[1].eligible) << "A is on c3 meanwhile";
  EXPECT_FALSE(v.queries[2].eligible) << "A is on c2 meanwhile";
  EXPECT_TRUE(v.queries[3].eligible);
  EXPECT_EQ(v.queries[3].truth_cam, "c3") << "of equal scores, the first: the day gallery starts at its anchor";
  EXPECT_EQ(v.queries[3].day, "2026-01-05");
  EXPECT_EQ(v.queries[1].scores.size(), 0u);
  EXPECT_TRUE(v.queries[3].cands.empty()) << "no graph";

  // A day whose scorer cannot be made gives no queries.
  o.fit = [](std::span<const Track>) -> std::unique_ptr<Scorer> { throw Error("no"); };
  EXPECT_TRUE(Validate(tracks, o).queries.empty());
  // Without a label there is nothing to hold out.
  for (Track& t : tracks) t.person.clear();
  v = Validate(tracks, o);
  EXPECT_TRUE(v.queries.empty());
  EXPECT_EQ(v.point.why, "needs ≥ 200 held-out queries, has 0");
}

class HouseholdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    HouseholdOptions ho;
    ho.days = 8;
    ho.cameras = 4;
    ho.visits = 6;
    household_ = new Household(SimulateHousehold(ho));
    ho.named = 1;  // the same walks with every person's name: the truth
    truth_ = new Household(SimulateHousehold(ho));
  }
  static void TearDownTestSuite() {
    delete household_;
    delete truth_;
  }
  static ValidateOptions Options(const std::string& kind) {
    ValidateOptions o;
    o.kind = kind;
    o.loc = base::Zone();
    o.training.now_ns = 0;
    return o;
  }
  static Household* household_;
  static Household* truth_;
};
Household* HouseholdTest::household_;
Household* HouseholdTest::truth_;

TEST_F(HouseholdTest, ValidatedPointsAreReady) {
  DaySelection day = SelectDay(household_->tracks, Options("day"));
  ASSERT_FALSE(day.error) << day.error->what();
  ASSERT_TRUE(day.model);
  EXPECT_FALSE(day.model->raw) << "the learned model beats plain cosine here";
  EXPECT_TRUE(day.point.ready) << day.point.why;
  EXPECT_EQ(day.model->op.appearance, day.point.appearance);
  EXPECT_GE(day.point.queries, 200);
  EXPECT_LE(day.point.wrong, int64_t(0.005 * double(day.point.queries)));
  EXPECT_GT(day.point.recall, 0.5);
  EXPECT_LE(day.point.handoff, day.point.appearance);

  Validation body = Validate(household_->tracks, Options("body"));
  EXPECT_TRUE(body.point.ready) << body.point.why;
  EXPECT_EQ(body.point.handoff, body.point.appearance) << "no handoff for body";
  // The hint point from the same queries is what a second validation gives.
  ValidateOptions loose = Options("body");
  loose.max_far = kHintMaxFAR;
  OperatingPoint hint = ChooseOperatingPoint(body.queries, kMinQueries, false, kHintMaxFAR);
  EXPECT_EQ(json::Dump(OperatingPointJson(Validate(household_->tracks, loose).point)),
            json::Dump(OperatingPointJson(hint)));
  EXPECT_TRUE(hint.ready);
  EXPECT_GE(hint.correct, body.point.correct);
}

TEST_F(HouseholdTest, SelectDayFallsBackToRawOrFails) {
  // Too few labelled tracks to train, yet queries for the raw model.
  std::vector<Track> few;
  for (const Track& t : household_->tracks)
    if (!t.enrolled && (t.person == "p0" || t.person.empty()) && few.size() < 40) few.push_back(t);
  DaySelection raw = SelectDay(few, Options("day"));
  EXPECT_FALSE(raw.error);
  ASSERT_TRUE(raw.model);
  EXPECT_TRUE(raw.model->raw);
  EXPECT_FALSE(raw.queries.empty());
  for (Track& t : few) t.person.clear(), t.stranger = false;
  DaySelection none = SelectDay(few, Options("day"));
  EXPECT_FALSE(none.model);
  ASSERT_TRUE(none.error);
  EXPECT_TRUE(none.error->Is(kErrNotEnoughLabelled));
  EXPECT_EQ(none.point.why, "needs ≥ 200 held-out queries, has 0");
}

TEST_F(HouseholdTest, ResolverNamesANewDay) {
  // Models of the first seven days name the eighth as it happens.
  int64_t last_day = household_->tracks.back().start_ns / (86400 * kSecond);
  std::vector<Track> past;
  for (const Track& t : household_->tracks)
    if (t.start_ns / (86400 * kSecond) < last_day) past.push_back(t);
  DaySelection day = SelectDay(past, Options("day"));
  ASSERT_TRUE(day.model && day.point.ready) << day.point.why;
  TrainOptions bt = Options("body").training;
  bt.kind = "body";
  bt.loc = base::Zone();
  auto body = std::make_shared<Model>(Train(past, bt));
  Validation bv = Validate(past, Options("body"));
  body->op = bv.point;
  body->hint = ChooseOperatingPoint(bv.queries, kMinQueries, false, kHintMaxFAR);

  Resolver r{base::Zone()};
  r.SetModels({day.model, body, std::make_shared<Graph>(LearnGraph(past))});
  for (const Track& t : past) r.Update(t);
  int correct = 0, wrong = 0, asked = 0;
  std::map<std::string, int> by;
  for (size_t i = 0; i < household_->tracks.size(); ++i) {
    const Track& t = household_->tracks[i];
    if (t.start_ns / (86400 * kSecond) < last_day) continue;
    r.Update(t);
    if (!t.person.empty() || t.stranger) continue;
    ++asked;
    Decision d = r.Decide(t.id);
    if (d.person.empty()) continue;
    ++by[d.by];
    EXPECT_GE(d.confidence, 0.15f);
    EXPECT_LE(d.confidence, 0.5f);
    (d.person == truth_->tracks[i].person ? correct : wrong)++;
  }
  EXPECT_GT(asked, 20);
  EXPECT_GT(correct, asked / 2) << "of " << asked;
  EXPECT_LE(wrong, 1) << "of " << asked;
  EXPECT_GT(by["appearance"] + by["handoff"], 0);
}

}  // namespace
}  // namespace tavrel::xcam

// The visit board and the chain search over it.
#include "vision/pipeline/visits.h"

#include <gtest/gtest.h>

#include "vision/pipeline/visit_testing.h"

namespace tavrel::vision::pipeline {
namespace {

using std::chrono::nanoseconds;

class VisitsTest : public ::testing::Test {
 protected:
  VisitBoard board;
  CameraLinkFn link;
  VisitLinks links{board, link};
  int64_t now = 1000 * kSecNs;
};

TEST_F(VisitsTest, InWindowSameCamera) {
  Visit a = Gone("A", 1, 10, 20);
  for (auto [gap, in] : {std::pair{-0.1, true}, {-0.3, false}, {90.0, true}, {90.5, false}, {0.0, true}}) {
    Visit b = Gone("A", 2, 20 + gap, 200);
    EXPECT_EQ(links.InWindow(a, b), in) << gap;
  }
  Visit live = a;
  live.live = true;
  EXPECT_FALSE(links.InWindow(live, Gone("A", 2, 21, 30))) << "a live visit is no predecessor";
  EXPECT_FALSE(links.InWindow(a, Gone("A", 2, 10, 30))) << "it must start strictly before";
}

TEST_F(VisitsTest, InWindowAcrossCameras) {
  Visit a = Gone("A", 1, 10, 20);
  for (auto [gap, in] : {std::pair{-1.5, true}, {-2.5, false}, {60.0, true}, {61.0, false}}) {
    EXPECT_EQ(links.InWindow(a, Gone("B", 2, 20 + gap, 200)), in) << gap;
  }
  int calls = 0;
  link = [&](const std::string& from, const std::string& to) {
    ++calls;
    bool known = from == "A" && to == "B";
    return std::tuple{nanoseconds(20 * kSecNs), nanoseconds(40 * kSecNs), known};
  };
  for (auto [gap, in] : {std::pair{17.9, false}, {18.0, true}, {40.0, true}, {40.1, false}}) {
    EXPECT_EQ(links.InWindow(a, Gone("B", 2, 20 + gap, 200)), in) << gap;
  }
  EXPECT_TRUE(links.InWindow(Gone("B", 1, 10, 20), Gone("A", 2, 70, 200))) << "unknown pair: 0..60 s";
  EXPECT_GT(calls, 0);
}

TEST_F(VisitsTest, BadLinksStayBounded) {
  Visit a = Gone("A", 1, 10, 20);
  link = [](const std::string&, const std::string&) {
    return std::tuple{nanoseconds(40 * kSecNs), nanoseconds(20 * kSecNs), true};  // lo > hi
  };
  EXPECT_FALSE(links.InWindow(a, Gone("B", 2, 50, 200))) << "an empty window admits nothing";
  link = [](const std::string&, const std::string&) {
    return std::tuple{nanoseconds(-3600 * kSecNs), nanoseconds(3600 * kSecNs), true};
  };
  EXPECT_TRUE(links.InWindow(a, Gone("B", 2, 19, 200)));
  EXPECT_FALSE(links.InWindow(a, Gone("B", 2, 10, 200))) << "still later than the predecessor's start";
}

TEST_F(VisitsTest, ThresholdsLearnFromNegativesForTwelveHours) {
  EXPECT_FLOAT_EQ(board.Threshold("A", now), 0.85f);
  EXPECT_FLOAT_EQ(board.CrossThreshold(now), 0.6f);
  board.AddNeg("A", now, 0.83f);
  board.AddNeg("", now, 0.7f);
  board.AddNeg("A", now, -0.5f);
  EXPECT_NEAR(board.Threshold("A", now), 0.88f, 1e-6);
  EXPECT_FLOAT_EQ(board.Threshold("B", now), 0.85f) << "per camera";
  EXPECT_NEAR(board.CrossThreshold(now), 0.75f, 1e-6);
  const int64_t later = now + 12 * 3600 * kSecNs;
  EXPECT_NEAR(board.Threshold("A", later), 0.88f, 1e-6) << "12 h exactly still counts";
  EXPECT_FLOAT_EQ(board.Threshold("A", later + 1), 0.85f);
  EXPECT_FLOAT_EQ(board.CrossThreshold(later + 1), 0.6f);

  board.AddNeg("A", now, 0.99f);
  for (int i = 0; i < 256; ++i) board.AddNeg("A", now, 0.1f);
  EXPECT_FLOAT_EQ(board.Threshold("A", now), 0.85f) << "256 kept per list, the oldest dropped";
}

TEST_F(VisitsTest, PutReplacesKeepsLinkedAndBounds) {
  Visit v = Gone("A", 1, 10, 20);
  board.Put(30 * kSecNs, v);
  board.MarkLinked(v, "p1");
  v.n = 7;
  board.Put(30 * kSecNs, v);
  std::vector<Visit> s = board.Snapshot();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].n, 7);
  EXPECT_EQ(s[0].linked, "p1") << "a publication without linked keeps the stored one";

  board.Put(20 * kSecNs + 600 * kSecNs, Gone("A", 2, 30, 40));
  EXPECT_EQ(board.Snapshot().size(), 2u) << "600 s after the end is still kept";
  board.Put(20 * kSecNs + 600 * kSecNs + 1, Gone("A", 3, 30, 40));
  s = board.Snapshot();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].id, 2u);

  for (uint64_t i = 0; i < 600; ++i) {
    Visit x = Gone("B", 100 + i, 30, 40);
    x.live = true;
    board.Put(50 * kSecNs, x);
  }
  s = board.Snapshot();
  ASSERT_EQ(s.size(), 512u);
  EXPECT_EQ(s.front().id, 188u) << "the newest 512";
  EXPECT_EQ(s.back().id, 699u);
}

TEST_F(VisitsTest, PairingNeedsAClearMargin) {
  Visit v = Gone("A", 9, 30, 40);
  v.gone = false;
  v.live = true;
  std::vector<Visit> one{Gone("A", 1, 10, 25, AngleFor(0.86))};
  std::optional<Paired> p = links.Pair(one, {v}, v, now);
  ASSERT_TRUE(p) << "0.86 passes 0.85";
  EXPECT_NEAR(p->sim, 0.86f, 1e-5);
  board.AddNeg("A", now, 0.83f);
  EXPECT_FALSE(links.Pair(one, {v}, v, now)) << "0.86 under 0.88";

  VisitBoard fresh;
  VisitLinks l2{fresh, link};
  std::vector<Visit> two{Gone("B", 1, 10, 25, AngleFor(0.9)), Gone("C", 2, 10, 25, AngleFor(0.75))};
  EXPECT_FALSE(l2.Pair(two, {v}, v, now)) << "0.9 against 0.75: under 0.2 apart";
  two[1].desc = Desc(AngleFor(0.69));
  p = l2.Pair(two, {v}, v, now);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->visit.id, 1u);

  Visit rival = Gone("A", 10, 31, 40, AngleFor(0.9));
  EXPECT_FALSE(l2.Pair({two[0]}, {v, rival}, v, now)) << "a rival destination as like the source";
  std::vector<Visit> five(5, two[0]);
  EXPECT_FALSE(l2.Pair(five, {v}, v, now)) << "more than 4 sources";
  Visit far = Gone("A", 1, 10, 25, AngleFor(0.95));
  far.exit = {0.0f, 0.3f, 0.1f, 0.8f};
  v.entry = {0.6f, 0.3f, 0.7f, 0.8f};
  EXPECT_FALSE(l2.Pair({far}, {v}, v, now)) << "same camera: the feet must be near";
}

TEST_F(VisitsTest, Eligibility) {
  Visit s = Gone("A", 1, 10, 20);
  EXPECT_TRUE(VisitLinks::Eligible("p1", {}, s));
  Visit x = s;
  x.gone = false;
  EXPECT_FALSE(VisitLinks::Eligible("p1", {}, x)) << "still tracked";
  x = s;
  x.stranger = true;
  EXPECT_FALSE(VisitLinks::Eligible("p1", {}, x));
  x = s;
  x.linked = "p2";
  EXPECT_FALSE(VisitLinks::Eligible("p1", {}, x));
  x = s;
  x.faces = 1, x.best = "p2", x.score = 0.3f;
  EXPECT_FALSE(VisitLinks::Eligible("p1", {}, x)) << "its faces name someone else";
  x.best = "p1";
  EXPECT_TRUE(VisitLinks::Eligible("p1", {}, x));
  x = s;
  x.faces = 2, x.score = 0.2f;
  EXPECT_FALSE(VisitLinks::Eligible("p1", {}, x)) << "enough faces matched nobody";
  x.faces = 1;
  EXPECT_TRUE(VisitLinks::Eligible("p1", {}, x));
  Visit there = Gone("B", 5, 15, 30);
  there.person = "p1", there.face = true;
  EXPECT_FALSE(VisitLinks::Eligible("p1", {there}, s)) << "the person was on B at the time";
  there.cam = "A";
  EXPECT_TRUE(VisitLinks::Eligible("p1", {there}, s));
}

TEST_F(VisitsTest, SourcesKeepOnlyTheLatestOfAChain) {
  // A1 → A2 (same person, near), then v: only A2 is a source.
  Visit a1 = Gone("A", 1, 10, 20), a2 = Gone("A", 2, 21, 30);
  Visit v = Gone("A", 3, 31, 40);
  std::vector<Visit> snap{a1, a2, v};
  std::vector<Visit> src = links.Sources(snap, nullptr, now, v);
  ASSERT_EQ(src.size(), 1u);
  EXPECT_EQ(src[0].id, 2u);
  std::vector<Visit> ex{a2};
  src = links.Sources(snap, &ex, now, v);
  ASSERT_EQ(src.size(), 1u);
  EXPECT_EQ(src[0].id, 1u) << "with the later one excluded";
  std::vector<Visit> d = VisitLinks::Dests({a2}, {a1, a2, v, Gone("A", 4, 32, 50), Gone("A", 5, 34, 50)}, v);
  ASSERT_EQ(d.size(), 2u) << "v and the visit that began within 2 s of it";
  EXPECT_EQ(d[1].id, 4u);
}

}  // namespace
}  // namespace tavrel::vision::pipeline

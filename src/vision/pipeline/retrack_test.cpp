// The face board and inherited decisions.
#include "vision/pipeline/retrack.h"

#include <gtest/gtest.h>

#include <limits>

#include "vision/pipeline/people_testing.h"

namespace tavrel::vision::pipeline {
namespace {

constexpr int64_t kS = 1'000'000'000;

TEST(InheritanceTest, InheritedConfidence) {
  struct Case {
    float sim, want;
  } cases[] = {{0.85f, 0.25f}, {0.9f, 0.35f}, {0.95f, 0.45f},
               {1.0f, 0.45f},  {0.7f, 0.2f},  {std::numeric_limits<float>::quiet_NaN(), 0.2f}};
  for (const Case& c : cases) EXPECT_NEAR(RetrackConfidence(c.sim), c.want, 1e-6) << c.sim;
}

TEST(InheritanceTest, InheritedResultKeepsTheFaceFields) {
  identify::Result d;
  d.kind = identify::Kind::kPending;
  d.face = 0.2f, d.best = "p2", d.second = 0.1f, d.faces = 3, d.masked_faces = 1;
  d.masked = true;
  std::shared_ptr<const gallery::Index> idx = TwoPeople();
  identify::Result r = InheritedResult({"p1", 4, 0.9f}, idx.get(), d);
  EXPECT_EQ(r.kind, identify::Kind::kKnown);
  EXPECT_EQ(r.person_id, "p1");
  EXPECT_EQ(r.groups, std::vector<std::string>{"family"});
  EXPECT_EQ(r.by, "retrack");
  EXPECT_FALSE(r.masked);
  EXPECT_NEAR(r.confidence, 0.35f, 1e-6);
  EXPECT_EQ(r.best, "p2");
  EXPECT_EQ(r.faces, 3);
  EXPECT_EQ(r.masked_faces, 1);
  EXPECT_TRUE(InheritedResult({"gone", 4, 0.9f}, idx.get(), d).groups.empty());
  EXPECT_EQ(FindPerson(idx.get(), ""), nullptr);
  EXPECT_EQ(FindPerson(nullptr, "p1"), nullptr);
}

TEST(FaceBoardTest, ElsewhereWithinThreeSeconds) {
  FaceBoard b;
  const int64_t t = 100 * kS;
  b.Saw("p1", "B", t);
  EXPECT_TRUE(b.Elsewhere("p1", "A", t + 2900'000'000));
  EXPECT_FALSE(b.Elsewhere("p1", "A", t + 3 * kS));
  EXPECT_TRUE(b.Elsewhere("p1", "A", t - 2900'000'000)) << "seen just after now counts too";
  EXPECT_FALSE(b.Elsewhere("p1", "A", t - 3 * kS));
  EXPECT_FALSE(b.Elsewhere("p1", "B", t)) << "its own camera is not elsewhere";
  EXPECT_FALSE(b.Elsewhere("p2", "A", t));
}

TEST(FaceBoardTest, EntriesOlderThanAMinuteGoWhenTheBoardIsWritten) {
  FaceBoard b;
  b.Saw("deleted", "B", 0);
  b.Saw("p1", "B", 60 * kS);
  EXPECT_EQ(b.size(), 2u) << "a minute old is kept";
  b.Saw("p1", "B", 60 * kS + 1);
  EXPECT_EQ(b.size(), 1u);
  EXPECT_FALSE(b.Elsewhere("deleted", "A", 0));
}

}  // namespace
}  // namespace tavrel::vision::pipeline

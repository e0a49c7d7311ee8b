#include "vision/identify/accumulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "vision/gallery/cosine/numpy_testing.h"

namespace tavrel::identify {
namespace {

constexpr size_t kDim = 8;
constexpr int64_t kStart = 1'000'000;

// A unit vector whose cosine with axis 0 is a and with axis 2 is c.
std::vector<float> Vec(float a, float c = 0) {
  std::vector<float> v(kDim, 0.f);
  v[0] = a;
  v[1] = std::sqrt(std::max(0.f, 1 - a * a - c * c));
  v[2] = c;
  return v;
}
std::vector<float> Axis(size_t k) {
  std::vector<float> v(kDim, 0.f);
  v[k] = 1;
  return v;
}

gallery::IndexPerson Person(const std::string& id, std::vector<float> plain, float threshold = 0) {
  gallery::IndexPerson p;
  p.id = id;
  p.groups = {"grp_family"};
  p.threshold = threshold;
  if (!plain.empty()) p.face["plain"].Add(plain);
  return p;
}

class AccumulatorTest : public ::testing::Test {
 protected:
  void Add(std::vector<float> v, bool masked = false, float quality = 1) {
    acc_.AddFace({kStart, std::move(v), masked, quality});
  }
  Result At(int64_t ms) { return acc_.Decide(&index_, kStart + ms); }

  gallery::Index index_;
  Accumulator acc_{Config{}, kStart};
};

TEST_F(AccumulatorTest, NothingSeenIsPendingThenAnyone) {
  for (const gallery::Index* index : std::initializer_list<const gallery::Index*>{&index_, nullptr}) {
    Accumulator acc(Config{}, kStart);
    Result r = acc.Decide(index, kStart + 5999);
    EXPECT_EQ(r.kind, Kind::kPending);
    EXPECT_EQ(r.confidence, 0.f);
    r = acc.Decide(index, kStart + 6000);
    EXPECT_EQ(r.kind, Kind::kAny);
    EXPECT_EQ(r.confidence, 0.f);
    EXPECT_EQ(acc.Last().kind, Kind::kAny);
  }
}

TEST_F(AccumulatorTest, EmptyGalleryNeedsTimeAndFacesForAStranger) {
  struct Case {
    int plain, masked;
    int64_t at_ms;
    Kind want;
  } cases[] = {
      {3, 0, 1999, Kind::kPending}, {3, 0, 2000, Kind::kUnknown}, {2, 0, 5999, Kind::kPending},
      {2, 0, 6000, Kind::kAny},     {2, 1, 2000, Kind::kPending}, {4, 1, 2000, Kind::kUnknown},
  };
  for (const Case& c : cases) {
    Accumulator acc(Config{}, kStart);
    for (int i = 0; i < c.plain; ++i) acc.AddFace({kStart, Axis(1), false, 1});
    for (int i = 0; i < c.masked; ++i) acc.AddFace({kStart, Axis(1), true, 1});
    Result r = acc.Decide(&index_, kStart + c.at_ms);
    EXPECT_EQ(r.kind, c.want) << c.plain << "+" << c.masked << " at " << c.at_ms;
    if (c.want == Kind::kUnknown) {
      EXPECT_EQ(r.confidence, 1.f);  // clamp(0.25 x 2 + 0.5)
      EXPECT_EQ(r.masked, c.masked > 0);
    }
  }
}

TEST_F(AccumulatorTest, ThreeClearFacesAreKnownByFace) {
  index_.people.push_back(Person("per_a", Axis(0), 0.45f));
  for (float s : {0.62f, 0.58f, 0.50f}) Add(Vec(s));
  Result r = At(100);
  EXPECT_EQ(r.kind, Kind::kKnown);
  EXPECT_EQ(r.person_id, "per_a");
  EXPECT_EQ(r.groups, std::vector<std::string>{"grp_family"});
  EXPECT_EQ(r.by, "face");
  EXPECT_FALSE(r.masked);
  EXPECT_NEAR(r.face, 0.5667, 1e-4);
  EXPECT_NEAR(r.confidence, 0.8533, 1e-4);
  EXPECT_EQ(r.best, "per_a");
  EXPECT_EQ(r.second, 0.f);
  EXPECT_EQ(r.faces, 3);
}

TEST_F(AccumulatorTest, ALeadBelowTheMarginDecidesNothing) {
  index_.people.push_back(Person("per_a", Axis(0)));
  index_.people.push_back(Person("per_b", Axis(2)));
  for (int i = 0; i < 6; ++i) Add(Vec(0.55f, 0.50f));
  Result r = At(3000);
  EXPECT_EQ(r.kind, Kind::kPending);
  EXPECT_NEAR(r.face, 0.55, 1e-6);
  EXPECT_NEAR(r.second, 0.50, 1e-6);
  EXPECT_EQ(r.best, "per_a");
  EXPECT_EQ(At(6000).kind, Kind::kAny);
}

TEST_F(AccumulatorTest, APersonThresholdRaisesThePlainLevel) {
  index_.people.push_back(Person("per_a", Axis(0), 0.6f));
  for (int i = 0; i < 3; ++i) Add(Vec(0.58f));
  EXPECT_EQ(At(3000).kind, Kind::kPending);
  Add(Vec(0.61f));
  Add(Vec(0.61f));
  EXPECT_EQ(At(3000).kind, Kind::kKnown);
}

TEST_F(AccumulatorTest, MaskedFacesNeedThreePasses) {
  gallery::IndexPerson p = Person("per_a", Axis(0));
  p.face["masked"].Add(Axis(2));
  index_.people.push_back(std::move(p));
  Add(Vec(0, 0.6f), true);
  Add(Vec(0, 0.6f), true);
  Result r = At(3000);
  EXPECT_EQ(r.kind, Kind::kPending);
  Add(Vec(0, 0.6f), true);
  r = At(3000);
  EXPECT_EQ(r.kind, Kind::kKnown);
  EXPECT_TRUE(r.masked);
  EXPECT_EQ(r.by, "face");
  EXPECT_NEAR(r.confidence, ((0.6 - 0.47) * 2 + 0.5) * 0.85, 1e-5);
}

TEST_F(AccumulatorTest, MaskedPrototypesAloneMakeNoCandidate) {
  gallery::IndexPerson p = Person("per_a", {});
  p.face["masked"].Add(Axis(0));
  index_.people.push_back(std::move(p));
  for (int i = 0; i < 5; ++i) Add(Axis(0), true);
  Result r = At(2000);
  EXPECT_EQ(r.kind, Kind::kUnknown);
  EXPECT_EQ(r.best, "");
}

TEST_F(AccumulatorTest, AStrangerStaysUnknownUntilAClearMatch) {
  index_.people.push_back(Person("per_a", Axis(0)));
  for (int i = 0; i < 3; ++i) Add(Axis(3));
  EXPECT_EQ(At(2000).kind, Kind::kUnknown);
  Add(Vec(0.3f));  // resembles now, but no match
  EXPECT_EQ(At(9000).kind, Kind::kUnknown);
  for (int i = 0; i < 3; ++i) Add(Vec(0.7f));
  Result r = At(9000);
  EXPECT_EQ(r.kind, Kind::kKnown);
  EXPECT_EQ(r.person_id, "per_a");
}

TEST_F(AccumulatorTest, TheSeventeenthFaceDropsTheLowestQuality) {
  for (int i = 0; i < 16; ++i) Add(Axis(1), false, i == 4 || i == 9 ? 0.1f : 0.5f + i);
  Add(Axis(1), false, 0.3f);
  ASSERT_EQ(acc_.faces().size(), 16u);
  EXPECT_EQ(acc_.faces()[4].quality, 0.5f + 5);  // the earlier of the two lowest went
  EXPECT_EQ(acc_.faces()[8].quality, 0.1f);
  EXPECT_EQ(acc_.faces()[15].quality, 0.3f);
}

TEST_F(AccumulatorTest, FacesWithoutAUsableEmbeddingAreNotAdded) {
  Add({});
  std::vector<float> nan = Axis(0);
  nan[3] = std::numeric_limits<float>::quiet_NaN();
  Add(nan);
  std::vector<float> inf = Axis(0);
  inf[1] = std::numeric_limits<float>::infinity();
  Add(inf);
  EXPECT_TRUE(acc_.faces().empty());
  EXPECT_EQ(At(7000).kind, Kind::kAny);
}

TEST_F(AccumulatorTest, AnotherVectorLengthComparesAsZero) {
  gallery::IndexPerson p;
  p.id = "per_a";
  p.face["plain"].Add(std::vector<float>(512, 0.1f));
  index_.people.push_back(std::move(p));
  for (int i = 0; i < 3; ++i) Add(Axis(0));  // 8 wide against 512
  Result r = At(2000);
  EXPECT_EQ(r.face, 0.f);
  EXPECT_EQ(r.kind, Kind::kUnknown);  // 0 is below FaceReject: resembles nobody
}

TEST_F(AccumulatorTest, ABodyConfirmedByAFaceIdentifiesAlone) {
  gallery::IndexPerson p = Person("per_a", Axis(0));
  p.body.push_back({Axis(4), "face_confirmed", kStart + 60'000});
  index_.people.push_back(std::move(p));
  acc_.AddBody(kStart, Vec(0, 0));  // cosine 0 with the sample: not him
  EXPECT_EQ(At(100).kind, Kind::kPending);
  Accumulator acc(Config{}, kStart);
  acc.AddBody(kStart, Axis(4));
  Result r = acc.Decide(&index_, kStart + 100);
  EXPECT_EQ(r.kind, Kind::kKnown);
  EXPECT_EQ(r.by, "appearance");
  EXPECT_NEAR(r.confidence, 0.55, 1e-6);
  EXPECT_EQ(acc.Decide(&index_, kStart + 60'000).kind, Kind::kAny);  // the sample expired
}

TEST_F(AccumulatorTest, SupportLiftsAFaceCloseToTheLevel) {
  gallery::IndexPerson p = Person("per_a", Axis(0));
  p.body.push_back({Axis(4), "upload", kStart + 60'000});
  index_.people.push_back(std::move(p));
  for (int i = 0; i < 3; ++i) Add(Vec(0.37f));
  EXPECT_EQ(At(1000).kind, Kind::kPending);
  acc_.AddBody(kStart, Axis(4));
  Result r = At(1000);
  EXPECT_EQ(r.kind, Kind::kKnown);
  EXPECT_EQ(r.by, "face+support");
  EXPECT_FLOAT_EQ(r.support, 0.02f);
}

TEST(KindTest, Names) {
  EXPECT_STREQ(String(Kind::kPending), "pending");
  EXPECT_STREQ(String(Kind::kKnown), "person_known");
  EXPECT_STREQ(String(Kind::kUnknown), "person_unknown");
  EXPECT_STREQ(String(Kind::kAny), "person_any");
  EXPECT_STREQ(String(Kind(7)), "pending");
}

// The candidate scores against numpy: cosines in float64 and the mean of
// each person's top three, for 512-wide vectors.
TEST(AccumulatorNumpyTest, CandidateScoresMatchNumpy) {
  std::mt19937 rng(5);
  std::normal_distribution<float> d;
  auto vec = [&] {
    std::vector<float> v(512);
    for (auto& x : v) x = d(rng);
    return v;
  };
  gallery::Index index;
  gallery::Matrix protos, faces;
  for (int p = 0; p < 6; ++p) {
    gallery::IndexPerson person;
    person.id = "per_" + std::to_string(p);
    for (int k = 0; k < 4; ++k) {
      protos.push_back(vec());
      person.face["plain"].Add(protos.back());
    }
    index.people.push_back(std::move(person));
  }
  Accumulator acc(Config{}, 0);
  for (int i = 0; i < 9; ++i) {
    faces.push_back(vec());
    for (size_t k = 0; k < 512; ++k) faces.back()[k] += 0.3f * protos[2][k];  // like person 0
    acc.AddFace({0, faces.back(), false, 1});
  }
  Result r = acc.Decide(&index, 0);
  auto want = gallery::Numpy(
      "p = m[0].astype(np.float64); f = m[1].astype(np.float64)\n"
      "c = (f @ p.T) / np.outer(np.linalg.norm(f, axis=1), np.linalg.norm(p, axis=1))\n"
      "best = c.reshape(len(f), 6, 4).max(axis=2)\n"
      "s = np.sort(-np.sort(-best, axis=0)[:3], axis=0).mean(axis=0)\n"
      "out = -np.sort(-s)[:2]",
      {protos, faces});
  ASSERT_EQ(want.size(), 2u);
  EXPECT_NEAR(r.face, want[0], 1e-6);
  EXPECT_NEAR(r.second, want[1], 1e-6);
  EXPECT_EQ(r.best, "per_0");
}

}  // namespace
}  // namespace tavrel::identify

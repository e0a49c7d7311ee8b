#include "vision/gallery/prototypes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>

#include "vision/gallery/cosine/numpy_testing.h"
#include "vision/gallery/gallery_testing.h"

namespace tavrel::gallery {
namespace {

std::vector<float> Towards(float a, size_t k) {
  std::vector<float> v(16, 0.f);
  v[0] = a;
  v[k] = std::sqrt(1 - a * a);
  return v;
}

Candidate Cand(int64_t seq, std::vector<float> vec, float quality = 0.5f, bool automatic = false) {
  return Candidate{"smp_" + std::to_string(seq), seq, quality, automatic, std::move(vec)};
}

std::vector<int64_t> Seqs(const std::vector<const Candidate*>& chosen) {
  std::vector<int64_t> out;
  for (const Candidate* c : chosen) out.push_back(c->seq);
  return out;
}

TEST(PrototypeSelectionTest, FarthestFirstWithTiesByQualityThenAge) {
  // Axes 2 to 5 are orthogonal: all equally far; the first pick is by quality.
  std::vector<Candidate> c = {Cand(1, Towards(0, 2)), Cand(2, Towards(0, 3), 0.9f), Cand(3, Towards(0, 4)),
                              Cand(4, Towards(0.99f, 2))};
  EXPECT_EQ(Seqs(SelectPrototypes(c, 2)), (std::vector<int64_t>{2, 1}));  // then the older of the equals
  EXPECT_EQ(Seqs(SelectPrototypes(c, 4)), (std::vector<int64_t>{2, 1, 3, 4}));
  EXPECT_EQ(Seqs(SelectPrototypes(c, 10)).size(), 4u);
}

TEST(PrototypeSelectionTest, UserSamplesComeBeforeAutomaticOnes) {
  std::vector<Candidate> c;
  for (int i = 0; i < 30; ++i) c.push_back(Cand(i, Towards(0.1f * float(i % 7), 2 + i % 10), 0.5f, i % 2 == 0));
  std::vector<const Candidate*> sel = SelectPrototypes(c, kMaxPrototypes);
  ASSERT_EQ(sel.size(), 24u);
  for (size_t i = 0; i < 15; ++i) EXPECT_FALSE(sel[i]->auto_) << i;
  for (size_t i = 15; i < 24; ++i) EXPECT_TRUE(sel[i]->auto_) << i;
}

TEST(PersonThresholdTest, Table) {
  Thresholds t = Thresholds{}.WithDefaults();
  std::vector<float> a = UnitVec(1), b = Towards(0.99f, 2), c = Towards(0.98f, 3);
  std::vector<float> x = Towards(0, 2), y = Towards(0, 3), z = Towards(0, 4);
  struct Case {
    const char* name;
    std::vector<std::span<const float>> vectors;
    float sibling;
    float want;
  } cases[] = {
      {"two vectors: FaceMatch", {a, b}, -2, 0.45f},
      {"tight samples: capped at FaceMatchMax", {a, b, c}, -2, 0.6f},
      {"spread samples: FaceMatch", {x, y, z}, -2, 0.45f},
      {"a sibling at 0.5", {a}, 0.5f, 0.55f},
      {"a sibling past the cap", {a}, 0.58f, 0.6f},
      {"no sibling", {}, -2, 0.45f},
  };
  for (const Case& k : cases) EXPECT_NEAR(PersonThreshold(k.vectors, t, k.sibling), k.want, 1e-6) << k.name;
  // Middling spread: mean minus two deviations of the nearest-neighbour cosines.
  std::vector<float> p = UnitVec(1), q = Towards(0.8f, 2), r = Towards(0.7f, 3);
  double nn[] = {0.8, 0.8, 0.7 * 1.0};
  double m = (nn[0] + nn[1] + nn[2]) / 3, v = (nn[0] * nn[0] + nn[1] * nn[1] + nn[2] * nn[2]) / 3 - m * m;
  Thresholds low = t;
  low.face_match = 0.1f;
  low.face_match_max = 0.9f;
  EXPECT_NEAR(PersonThreshold({p, q, r}, low, -2), m - 2 * std::sqrt(v), 1e-6);
}

TEST(PairwiseBestTest, MatchesNumpy) {
  std::mt19937 rng(9);
  std::normal_distribution<float> d;
  std::vector<VectorSet> sets(7);
  Matrix all;
  for (auto& s : sets) {
    for (int k = 0; k < 5; ++k) {
      std::vector<float> v(512);
      for (auto& x : v) x = d(rng);
      s.Add(v);
      all.push_back(v);
    }
  }
  std::vector<const VectorSet*> ptrs;
  for (const auto& s : sets) ptrs.push_back(&s);
  std::vector<float> got = PairwiseBest(ptrs);
  auto want = Numpy(
      "a = m[0].astype(np.float64); a /= np.linalg.norm(a, axis=1)[:, None]\n"
      "c = (a @ a.T).reshape(7, 5, 7, 5).max(axis=(1, 3)); np.fill_diagonal(c, -1); out = c",
      {all});
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << i;
}

class PrototypesTest : public ::testing::Test, public GalleryTest {
 protected:
  void SetUp() override {
    StoreOptions o;
    o.extractor = &ext_;
    s_ = OpenStore(TestKey(), o);
  }
  int64_t Count(const std::string& sql, const std::string& arg) {
    Reader r = s_->Read();
    return *r->QueryInt(sql, arg);
  }

  FakeExtractor ext_;
  std::unique_ptr<Store> s_;
};

TEST_F(PrototypesTest, AtMost24AndRowsWrittenOnlyOnChange) {
  std::string ann = s_->CreatePerson("Ann", true).id;
  for (int i = 0; i < 26; ++i) {
    Enrol(*s_, ann, {.plain = Towards(0.05f * float(i % 13), 2 + i % 12), .refresh = i == 25});
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM prototypes WHERE person_id = ? AND variant = 'plain'", ann), 24);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM prototypes WHERE person_id = ? AND variant = 'masked'", ann), 0);
  bool dirty = true;
  s_->Update([&](Wtx& tx) {
    s_->Refresh(tx, {ann, ann, ""});
    dirty = tx.dirty();
  });
  EXPECT_FALSE(dirty);
}

// The thresholds a write keeps up person by person are those a rebuild
// from scratch finds (the first write after opening reads everyone), after
// every step of a random history of enrolments and deletions.
TEST_F(PrototypesTest, ThresholdsKeptUpByEachWriteEqualARebuildFromScratch) {
  std::mt19937 rng(11);
  std::normal_distribution<float> noise;
  // Four looks shared by several people: their prototypes come close.
  std::vector<std::vector<float>> looks(4, std::vector<float>(16));
  for (auto& l : looks) {
    for (float& x : l) x = noise(rng);
  }
  auto sample_of = [&](size_t look) {
    std::vector<float> v(16);
    double sum = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      v[i] = looks[look][i] + 0.6f * noise(rng);
      sum += double(v[i]) * v[i];
    }
    for (float& x : v) x = float(x / std::sqrt(sum));
    return v;
  };
  std::vector<std::string> people;
  std::vector<std::vector<std::string>> samples;
  auto enrol = [&](size_t p) { samples[p].push_back(Enrol(*s_, people[p], {.plain = sample_of(p % 4)})); };
  for (size_t p = 0; p < 12; ++p) {
    people.push_back(s_->CreatePerson("P" + std::to_string(p), true).id);
    samples.emplace_back();
    for (int i = 0; i < 3; ++i) enrol(p);
  }
  auto profiles = [&] {
    Reader r = s_->Read();
    std::vector<std::string> out;
    auto q = r->Query("SELECT person_id, threshold, similar FROM profiles ORDER BY person_id");
    while (q.Step()) out.push_back(q.Text(0) + " " + std::to_string(q.Real(1)) + " " + q.Text(2));
    return out;
  };
  int similar_seen = 0;
  for (int step = 0; step < 60; ++step) {
    SCOPED_TRACE(step);
    const size_t p = rng() % people.size();
    const int op = int(rng() % 6);
    if (people[p].empty()) {
      continue;
    } else if (op == 0 && step > 20) {
      s_->DeletePerson(people[p]);
      people[p].clear();
    } else if (op < 3 && !samples[p].empty()) {
      s_->DeleteSample(samples[p].back());
      samples[p].pop_back();
    } else {
      enrol(p);
    }
    const std::vector<std::string> kept = profiles();
    for (const auto& row : kept) similar_seen += row.find("person_id", 5) != std::string::npos;
    s_->Close();
    s_ = OpenStore(TestKey(), {.extractor = &ext_});
    s_->Update([&](Wtx& tx) { s_->Refresh(tx, {}); });
    ASSERT_EQ(profiles(), kept);
  }
  EXPECT_GT(similar_seen, 0) << "the history never made two people alike";
}

TEST_F(PrototypesTest, TheThirteenthAutomaticSampleDropsTheOldest) {
  std::string ann = s_->CreatePerson("Ann", true).id;
  std::string first = Enrol(*s_, ann, {.plain = Towards(0.1f, 2)}, "body", "auto");
  for (int i = 0; i < 11; ++i) Enrol(*s_, ann, {.plain = Towards(0.1f, 3 + i)}, "face", "auto");
  EXPECT_NO_THROW(s_->GetSample(first));
  Enrol(*s_, ann, {.plain = Towards(0.2f, 2)}, "face", "auto");
  EXPECT_EQ(ErrorText([&] { s_->GetSample(first); }), "gallery: not found");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM samples WHERE person_id = ? AND origin = 'auto'", ann), 12);
}

TEST_F(PrototypesTest, SimilarPeopleRaiseEachOthersThreshold) {
  std::string ann = s_->CreatePerson("Ann", true).id, bob = s_->CreatePerson("Bob", true).id;
  std::string cat = s_->CreatePerson("Cat", true).id;  // no faces
  Enrol(*s_, ann, {.plain = UnitVec(1)});
  Enrol(*s_, bob, {.plain = Towards(0.5f, 2)});
  gallery::Profile pa = s_->Profile(ann), pb = s_->Profile(bob), pc = s_->Profile(cat);
  EXPECT_NEAR(pa.threshold, 0.55, 1e-6);
  EXPECT_NEAR(pb.threshold, 0.55, 1e-6);
  ASSERT_EQ(pa.similar_people.size(), 1u);
  EXPECT_EQ(pa.similar_people[0].person_id, bob);
  EXPECT_EQ(pa.similar_people[0].name, "Bob");
  EXPECT_NEAR(pa.similar_people[0].similarity, 0.5, 1e-6);
  EXPECT_FLOAT_EQ(pc.threshold, 0.45f);
  EXPECT_TRUE(pc.similar_people.empty());
  Reader r = s_->Read();
  EXPECT_EQ(*r->QueryText("SELECT similar FROM profiles WHERE person_id = ?", cat), "[]");
  EXPECT_EQ(*r->QueryText("SELECT similar FROM profiles WHERE person_id = ?", ann),
            "[{\"person_id\":\"" + bob + "\",\"similarity\":0.5}]");
  s_->DeletePerson(bob);
  pa = s_->Profile(ann);
  EXPECT_FLOAT_EQ(pa.threshold, 0.45f);
  EXPECT_TRUE(pa.similar_people.empty());
  // A similar person missing from the gallery only loses the name.
  s_->Update([&](Wtx& tx) {
    tx.Exec("UPDATE profiles SET similar = ? WHERE person_id = ?",
            "[{\"person_id\":\"per_0000000000000000\",\"similarity\":0.4}]", cat);
  });
  EXPECT_EQ(s_->Profile(cat).similar_people[0].name, "");
  s_->Update([&](Wtx& tx) { tx.Exec("UPDATE profiles SET similar = 'not json' WHERE person_id = ?", cat); });
  EXPECT_EQ(ErrorText([&] { s_->Profile(cat); }), "gallery: stored data cannot be decrypted");
}

TEST_F(PrototypesTest, ProfileReportAndSuggestions) {
  std::string ann = s_->CreatePerson("Ann", true).id;
  gallery::Profile p = s_->Profile(ann);
  EXPECT_EQ(p.suggestions, (std::vector<std::string>{"face_more", "face_front", "face_left", "face_right", "face_up",
                                                     "face_down", "face_day", "face_dim", "face_infrared",
                                                     "face_masked_real", "body", "skeleton", "gait_clip"}));
  for (int i = 0; i < 8; ++i) {
    const char* poses[] = {"front", "left", "right"};
    Enrol(*s_, ann,
          {.plain = Towards(0.1f * float(i), 2 + i), .pose = poses[i % 3], .lighting = "day", .is_masked = i == 0});
  }
  Enrol(*s_, ann, {.plain = UnitVec(1), .pose = "sideways"});
  Enrol(*s_, ann, {.plain = UnitVec(1)}, "skeleton");
  s_->Update([&](Wtx& tx) {
    s_->InsertBodySample(tx, ann, "", UnitVec(1), "upload", s_->clock().NowMs() + 5'000'000, 0, "");
  });
  p = s_->Profile(ann);
  EXPECT_TRUE(p.ready);
  EXPECT_EQ(p.face.accepted, 9);
  EXPECT_EQ(p.face.masked, 1);
  EXPECT_EQ(p.face.prototypes, 9);
  EXPECT_EQ(p.face.poses, (std::map<std::string, int64_t>{
                              {"front", 3}, {"left", 3}, {"right", 2}, {"up", 0}, {"down", 0}, {"sideways", 1}}));
  EXPECT_EQ(p.face.lighting["day"], 8);
  EXPECT_EQ(p.body.fresh, 1);
  EXPECT_EQ(p.body.expires_at, (s_->clock().NowMs() + 5'000'000) / 1000);
  EXPECT_EQ(p.skeleton, 1);
  EXPECT_EQ(p.suggestions,
            (std::vector<std::string>{"face_up", "face_down", "face_dim", "face_infrared", "gait_clip"}));
  json::Json j = p;
  EXPECT_EQ(j["face"]["poses"]["sideways"], 1);
  EXPECT_EQ(j["similar_people"], json::Json::array());
  EXPECT_EQ(ErrorText([&] { s_->Profile("per_0000000000000000"); }), "gallery: not found");
}

}  // namespace
}  // namespace tavrel::gallery

#include <gtest/gtest.h>

#include "vision/gallery/gallery_testing.h"
#include "vision/gallery/prototypes.h"

namespace tavrel::gallery {
namespace {

// A unit vector with cosine a to axis 0, the rest on axis k.
std::vector<float> Towards(float a, size_t k) {
  std::vector<float> v(16, 0.f);
  v[0] = a;
  v[k] = std::sqrt(1 - a * a);
  return v;
}

class JudgeTest : public ::testing::Test, public GalleryTest {
 protected:
  void SetUp() override {
    StoreOptions o;
    o.extractor = &ext_;
    s_ = OpenStore(TestKey(), o);
  }
  std::string NewPerson(const std::string& name) { return s_->CreatePerson(name, true).id; }
  Sample Pending(const std::string& person, const std::string& bytes, const std::string& source = "phone") {
    std::optional<GuidedLabel> label;
    if (source == "guided") label = GuidedLabel{"ses_1", 1, "", ""};
    return s_->AddSample(person, "face", {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, source, "",
                         label);
  }
  Store::Verdict Judge(const std::string& sample_id, const std::vector<float>& vec) {
    Store::Verdict v;
    s_->Update([&](Wtx& tx) { v = s_->Judge(tx, vec, GetSampleRow(tx.db(), sample_id)); });
    return v;
  }
  Store::Verdict JudgeNew(const std::string& person, const std::vector<float>& vec,
                          const std::string& source = "phone") {
    static int n = 0;
    return Judge(Pending(person, "new " + std::to_string(++n), source).id, vec);
  }

  FakeExtractor ext_;
  std::unique_ptr<Store> s_;
};

TEST_F(JudgeTest, ExactDuplicatesByContentEvenWhilePending) {
  std::string ann = NewPerson("Ann"), bob = NewPerson("Bob");
  Pending(ann, "same bytes");
  Sample again = Pending(ann, "same bytes");
  Store::Verdict v = Judge(again.id, UnitVec(1));
  EXPECT_EQ(v.status, "rejected");
  EXPECT_EQ(v.reason, "duplicate");
  EXPECT_EQ(Judge(Pending(bob, "same bytes").id, UnitVec(1)).status, "accepted");
}

TEST_F(JudgeTest, Verdicts) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> own;     // the person's accepted faces
    std::vector<std::vector<float>> others;  // one other person each
    std::vector<float> vec;
    std::string source;
    std::string status, reason;
    int other = -1;  // index into others of the conflicting person
    float similarity = 0;
  } cases[] = {
      {"near duplicate", {UnitVec(1)}, {}, Towards(0.96f, 2), "phone", "rejected", "duplicate"},
      {"below the duplicate level", {UnitVec(1)}, {}, Towards(0.94f, 2), "phone", "accepted", ""},
      {"like another person only",
       {},
       {UnitVec(1)},
       Towards(0.5f, 2),
       "phone",
       "conflict",
       "matches_other_person",
       0,
       0.5f},
      {"own 0.62 against 0.58 + 2 x 0.05",
       {Towards(0.62f, 2)},
       {Towards(0.58f, 3)},
       UnitVec(1),
       "phone",
       "conflict",
       "matches_other_person",
       0,
       0.58f},
      {"own 0.70 against 0.58", {Towards(0.70f, 2)}, {Towards(0.58f, 3)}, UnitVec(1), "phone", "accepted", ""},
      {"another person below FaceMatch", {}, {UnitVec(1)}, Towards(0.44f, 2), "phone", "accepted", ""},
      {"unlike three own faces",
       {UnitVec(1), UnitVec(1), UnitVec(1)},
       {},
       Towards(0.25f, 2),
       "phone",
       "conflict",
       "unlike_person"},
      {"unlike, but guided", {UnitVec(1), UnitVec(1), UnitVec(1)}, {}, Towards(0.25f, 2), "guided", "accepted", ""},
      {"unlike, but only two own faces", {UnitVec(1), UnitVec(1)}, {}, Towards(0.25f, 2), "phone", "accepted", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string person = NewPerson("P" + std::to_string(++n));
    for (const auto& v : c.own) Enrol(*s_, person, {.plain = v});
    std::vector<std::string> others;
    for (const auto& v : c.others) {
      others.push_back(NewPerson("O" + std::to_string(++n)));
      Enrol(*s_, others.back(), {.plain = v});
    }
    Store::Verdict v = JudgeNew(person, c.vec, c.source);
    EXPECT_EQ(v.status, c.status) << c.name;
    EXPECT_EQ(v.reason, c.reason) << c.name;
    EXPECT_EQ(v.person_id, c.other < 0 ? "" : others[c.other]) << c.name;
    EXPECT_NEAR(v.similarity, c.similarity, 1e-6) << c.name;
    // Each case stands alone: the next one must not see these people.
    for (const auto& o : others) s_->DeletePerson(o);
    s_->DeletePerson(person);
  }
}

TEST_F(JudgeTest, EqualSimilaritiesNameTheSmallerId) {
  std::string ann = NewPerson("Ann"), bob = NewPerson("Bob"), cat = NewPerson("Cat");
  Enrol(*s_, bob, {.plain = UnitVec(1)});
  Enrol(*s_, cat, {.plain = UnitVec(1)});
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(JudgeNew(ann, Towards(0.6f, 2)).person_id, std::min(bob, cat));
  }
}

class ConflictTest : public JudgeTest {
 protected:
  std::string Conflicted(const std::string& person, std::vector<float> plain) {
    return Enrol(*s_, person, {.plain = std::move(plain), .status = "conflict"});
  }
};

TEST_F(ConflictTest, KeepDiscardAndMove) {
  std::string ann = NewPerson("Ann"), bob = NewPerson("Bob");
  std::string keep = Conflicted(ann, UnitVec(1));
  std::optional<Sample> kept = s_->ResolveConflict(keep, "keep");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, "accepted");
  EXPECT_FALSE(kept->conflict_with);
  EXPECT_EQ(s_->Profile(ann).face.prototypes, 1);
  EXPECT_EQ(ErrorText([&] { s_->ResolveConflict(keep, "keep"); }), "gallery: sample is not in conflict");

  std::string discard = Conflicted(ann, Towards(0.2f, 3));
  EXPECT_FALSE(s_->ResolveConflict(discard, "discard"));
  EXPECT_EQ(ErrorText([&] { s_->GetSample(discard); }), "gallery: not found");
  EXPECT_EQ(ErrorText([&] { s_->ResolveConflict(discard, "discard"); }), "gallery: not found");

  std::string move = Conflicted(ann, Towards(0.3f, 4));
  EXPECT_EQ(ErrorText([&] { s_->ResolveConflict(move, "move", ann); }),
            "gallery: invalid argument: sample already belongs to that person");
  EXPECT_EQ(ErrorText([&] { s_->ResolveConflict(move, "move", "per_0000000000000000"); }), "gallery: not found");
  EXPECT_EQ(ErrorText([&] { s_->ResolveConflict(move, "swap"); }), "gallery: invalid argument: action");
  std::optional<Sample> moved = s_->ResolveConflict(move, "move", bob);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->person_id, bob);
  EXPECT_EQ(moved->status, "accepted");  // Ann's 0.3 is below FaceMatch
  EXPECT_EQ(moved->model, (ModelTag{"arcface", "1"}));
  EXPECT_EQ(s_->Profile(bob).face.prototypes, 1);

  // Moved onto a duplicate: rejected, and its embeddings go.
  std::string back = Conflicted(bob, UnitVec(1));
  moved = s_->ResolveConflict(back, "move", ann);
  EXPECT_EQ(moved->status, "rejected");
  EXPECT_EQ(moved->reason, "duplicate");
  EXPECT_EQ(moved->model, (ModelTag{"arcface", "1"}));
  Reader r = s_->Read();
  EXPECT_EQ(*r->QueryInt("SELECT COUNT(*) FROM embeddings WHERE sample_id = ?", back), 0);
}

TEST_F(ConflictTest, MovingASampleWithoutEmbeddingLeavesItPending) {
  std::string ann = NewPerson("Ann"), bob = NewPerson("Bob");
  std::string id = Conflicted(ann, {});
  ext_.SetFace({"arcface", "2"});  // and one of an older model does not count either
  std::optional<Sample> moved = s_->ResolveConflict(id, "move", bob);
  EXPECT_EQ(moved->status, "pending");
  EXPECT_EQ(moved->person_id, bob);
  EXPECT_EQ(moved->model, ModelTag{});
  std::string old = Conflicted(ann, UnitVec(1));
  ext_.SetFace({"arcface", "3"});
  moved = s_->ResolveConflict(old, "move", bob);
  EXPECT_EQ(moved->status, "pending");
  Reader r = s_->Read();
  EXPECT_EQ(*r->QueryInt("SELECT COUNT(*) FROM embeddings WHERE sample_id = ?", old), 0);
}

TEST_F(JudgeTest, ConsistencyAndSimilarity) {
  std::string ann = NewPerson("Ann"), bob = NewPerson("Bob");
  std::string a = Enrol(*s_, ann, {.plain = UnitVec(1)});
  Enrol(*s_, ann, {.plain = UnitVec(1)});
  Enrol(*s_, bob, {.plain = Towards(0.5f, 3)});
  EXPECT_TRUE(s_->FaceConsistency(ann).empty());
  Store::FaceSimilarityResult sim = s_->FaceSimilarity(ann, UnitVec(1));
  EXPECT_EQ(sim.own, 0.f);
  EXPECT_FALSE(sim.enough);
  EXPECT_EQ(sim.other, bob);
  EXPECT_NEAR(sim.other_similarity, 0.5, 1e-6);
  std::string c = Enrol(*s_, ann, {.plain = Towards(0.6f, 2)});
  std::map<std::string, float> cons = s_->FaceConsistency(ann);
  ASSERT_EQ(cons.size(), 3u);
  EXPECT_NEAR(cons[c], 0.6, 1e-6);
  EXPECT_NEAR(cons[a], 1.6 / std::sqrt(1.6 * 1.6 + 0.8 * 0.8), 1e-6);
  sim = s_->FaceSimilarity(ann, UnitVec(1));
  EXPECT_TRUE(sim.enough);
  EXPECT_NEAR(sim.own, 2.6 / std::sqrt(2.6 * 2.6 + 0.8 * 0.8), 1e-6);
}

}  // namespace
}  // namespace tavrel::gallery

namespace tavrel::gallery {
namespace {

// A narrower model's vectors against stored wider ones compare as 0 and
// are never read past their end.
TEST_F(JudgeTest, VectorsOfAnotherLengthCompareAsZero) {
  std::string ann = NewPerson("Ann"), bob = NewPerson("Bob");
  Enrol(*s_, ann, {.plain = UnitVec(1, 2, 0, 512)});
  Enrol(*s_, bob, {.plain = UnitVec(1, 2, 0, 512)});
  std::vector<float> narrow = UnitVec(1, 2, 0, 128);
  Store::Verdict v = JudgeNew(ann, narrow);
  EXPECT_EQ(v.status, "accepted");
  Store::FaceSimilarityResult sim = s_->FaceSimilarity(ann, narrow);
  EXPECT_EQ(sim.other, bob);
  EXPECT_EQ(sim.other_similarity, 0.f);
  VectorSet wide, small;
  wide.Add(UnitVec(1, 2, 0, 512));
  small.Add(narrow);
  EXPECT_EQ(PairwiseBest({&wide, &small})[1], 0.f);
}

}  // namespace
}  // namespace tavrel::gallery

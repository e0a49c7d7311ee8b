#include <gtest/gtest.h>

#include "base/clock.h"
#include "vision/gallery/gallery_testing.h"

namespace tavrel::gallery {
namespace {

using std::chrono::minutes;
constexpr int64_t kMinute = 60'000;

class SnapshotTest : public ::testing::Test, public GalleryTest {
 protected:
  void SetUp() override {
    StoreOptions o;
    o.extractor = &ext_;
    o.clock = &clock_;
    s_ = OpenStore(TestKey(), o);
  }
  int64_t Now() const { return clock_.NowMs(); }
  const IndexPerson* Find(const Index& index, const std::string& id) {
    for (const auto& p : index.people) {
      if (p.id == id) return &p;
    }
    return nullptr;
  }
  std::string Body(const std::string& person, const std::string& origin, int64_t expires, int64_t then = 0,
                   const std::string& sample_id = "", const std::string& bucket = "",
                   std::vector<float> vec = UnitVec(1)) {
    s_->Update([&](Wtx& tx) { s_->InsertBodySample(tx, person, sample_id, vec, origin, expires, then, bucket); });
    Reader r = s_->Read();
    return *r->QueryText("SELECT id FROM body_samples ORDER BY created_at DESC, rowid DESC LIMIT 1");
  }
  int Logged(const std::string& line) {
    auto all = lines();
    return int(std::count(all.begin(), all.end(), line));
  }

  FakeExtractor ext_;
  base::FakeClock clock_;
  std::unique_ptr<Store> s_;
};

TEST_F(SnapshotTest, SameIndexUntilAGroupChangeAndNotOnRename) {
  Person ann = s_->CreatePerson("Ann", true);
  Enrol(*s_, ann.id, {.plain = UnitVec(1)});
  auto first = s_->Index();
  EXPECT_EQ(s_->Index(), first);
  s_->RenamePerson(ann.id, "Anna");
  EXPECT_EQ(s_->Index(), first);
  Group g = s_->CreateGroupOf("Friends", "custom", true);
  s_->AddToGroup(g.id, ann.id);
  s_->AddToGroup(kFamilyGroupId == g.id ? g.id : s_->EnsureFamily("Family").id, ann.id);
  auto second = s_->Index();
  ASSERT_NE(second, first);
  ASSERT_EQ(second->people.size(), 1u);
  std::vector<std::string> want{g.id, kFamilyGroupId};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(second->people[0].groups, want);
  ASSERT_NE(second->people[0].Face("plain"), nullptr);
  EXPECT_EQ(second->people[0].Face("plain")->size(), 1u);
  EXPECT_EQ(second->people[0].Face("masked"), nullptr);
  EXPECT_EQ(second->face_model, (ModelTag{"arcface", "1"}));
}

TEST_F(SnapshotTest, ThresholdsAndANewFaceModel) {
  Person ann = s_->CreatePerson("Ann", true);
  Enrol(*s_, ann.id, {.plain = UnitVec(1), .masked = UnitVec(0.9f)});
  Person bob = s_->CreatePerson("Bob", true);  // no profile row yet
  auto index = s_->Index();
  EXPECT_FLOAT_EQ(Find(*index, ann.id)->threshold, 0.45f);
  EXPECT_NE(Find(*index, ann.id)->Face("masked"), nullptr);
  EXPECT_EQ(Find(*index, bob.id)->threshold, 0.f);
  ext_.SetFace({"arcface", "2"});
  auto next = s_->Index();
  ASSERT_NE(next, index);
  EXPECT_EQ(next->face_model, (ModelTag{"arcface", "2"}));
  EXPECT_EQ(Find(*next, ann.id)->Face("plain"), nullptr);
  EXPECT_EQ(Find(*next, ann.id)->threshold, 0.f);
}

TEST_F(SnapshotTest, BodySamplesExpireAndSwitchOrigin) {
  Person ann = s_->CreatePerson("Ann", true);
  Body(ann.id, "upload", Now() + 10 * kMinute);
  Body(ann.id, "face_confirmed", Now() + 20 * kMinute, Now() + 60 * kMinute);
  auto index = s_->Index();
  ASSERT_EQ(index->people[0].body.size(), 2u);
  clock_.Advance(minutes(10) - std::chrono::milliseconds(1));
  EXPECT_EQ(s_->Index(), index);
  clock_.Advance(std::chrono::milliseconds(1));
  auto later = s_->Index();
  ASSERT_NE(later, index);
  ASSERT_EQ(later->people[0].body.size(), 1u);
  EXPECT_EQ(later->people[0].body[0].origin, "face_confirmed");
  clock_.Advance(minutes(10));
  auto switched = s_->Index();
  ASSERT_EQ(switched->people[0].body.size(), 1u);
  EXPECT_EQ(switched->people[0].body[0].origin, "upload");
  EXPECT_EQ(switched->people[0].body[0].expires_at, Now() + 40 * kMinute);
  EXPECT_EQ(switched->MatchBody("upload", UnitVec(1), Now()).best, ann.id);
  EXPECT_EQ(switched->MatchBody("face_confirmed", UnitVec(1), Now()).best, "");
}

TEST_F(SnapshotTest, BodySamplesAreCappedPerBucketAndPerson) {
  Person ann = s_->CreatePerson("Ann", true);
  GuidedLabel label{"ses_1", 2, "front", ""};
  std::vector<std::string> front;
  for (int i = 0; i < 5; ++i) {
    std::string bytes = "front " + std::to_string(i);
    Sample smp = s_->AddSample(ann.id, "body", {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, "guided",
                               "user", label);
    // The second sample expires first of all.
    int64_t expires = Now() + (i == 1 ? 1000 : 100'000 + i);
    front.push_back(Body(ann.id, "upload", expires, 0, smp.id, "front"));
  }
  Reader r = s_->Read();
  EXPECT_EQ(*r->QueryInt("SELECT COUNT(*) FROM body_samples"), 4);
  EXPECT_EQ(*r->QueryInt("SELECT COUNT(*) FROM body_samples WHERE id = ?", front[1]), 0);
  std::string last;
  for (int i = 0; i < 13; ++i) last = Body(ann.id, "upload", Now() + 50'000 + i);
  EXPECT_EQ(*r->QueryInt("SELECT COUNT(*) FROM body_samples"), 16);
  // The 17th sample goes the one last in order: the earliest expiry.
  Body(ann.id, "upload", Now() + 60'000);
  EXPECT_EQ(*r->QueryInt("SELECT COUNT(*) FROM body_samples"), 16);
  EXPECT_EQ(*r->QueryInt("SELECT COUNT(*) FROM body_samples WHERE expires_at = ?", Now() + 50'000), 0);
}

TEST_F(SnapshotTest, GuidedFaceConfirmation) {
  Person ann = s_->CreatePerson("Ann", true);
  auto guided = [&](const std::string& session, std::vector<float> v) {
    std::string bytes = "guided " + session + std::to_string(v[0]);
    Sample smp = s_->AddSample(ann.id, "face", {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, "guided",
                               "user", GuidedLabel{session, 1, "", ""});
    StoreVerdict(*s_, smp.id, {.plain = v});
  };
  auto confirmed = [&](const std::string& session) {
    Reader r = s_->Read();
    return s_->GuidedFaceConfirmed(*r, ann.id, session);
  };
  EXPECT_FALSE(confirmed("ses_a"));
  guided("ses_a", UnitVec(1));
  EXPECT_TRUE(confirmed("ses_a"));  // the session's faces are the only ones
  Enrol(*s_, ann.id, {.plain = UnitVec(0.3f)});
  EXPECT_FALSE(confirmed("ses_a"));  // 0.3 is below FaceMatch
  Enrol(*s_, ann.id, {.plain = UnitVec(0.5f)});
  EXPECT_TRUE(confirmed("ses_a"));
  EXPECT_FALSE(confirmed("ses_b"));
}

// A failed build must not turn the household into strangers: the last good
// snapshot keeps serving, one log line per run of failures, and the store
// tries again later.
TEST_F(SnapshotTest, AFailingBuildKeepsTheLastGoodSnapshot) {
  const std::string kLine = "gallery: matching snapshot could not be built";
  Person ann = s_->CreatePerson("Ann", true);
  Enrol(*s_, ann.id, {.plain = UnitVec(1)});
  auto good = s_->Index();
  auto corrupt = [&] {
    s_->Update([&](Wtx& tx) {
      tx.Exec("UPDATE prototypes SET data = x'00112233445566778899aabbccddeeff00112233445566778899aabbccdd'");
      tx.MarkDirty();
    });
  };
  corrupt();
  for (int i = 0; i < 5; ++i) {
    auto served = s_->Index();
    ASSERT_EQ(served->people.size(), 1u);
    ASSERT_NE(served->people[0].Face("plain"), nullptr) << i;
    clock_.Advance(std::chrono::milliseconds(Store::kSnapshotRetryMs));
  }
  EXPECT_EQ(Logged(kLine), 1);
  EXPECT_TRUE(s_->SnapshotFailing());
  // Mended: the next retry builds again.
  s_->Update([&](Wtx& tx) {
    tx.Exec("DELETE FROM prototypes");
    s_->Refresh(tx, {ann.id});
  });
  auto mended = s_->Index();
  EXPECT_FALSE(s_->SnapshotFailing());
  EXPECT_NE(mended, good);
  ASSERT_NE(mended->people[0].Face("plain"), nullptr);
  corrupt();
  s_->Index();
  EXPECT_EQ(Logged(kLine), 2);  // a new run of failures
}

TEST_F(SnapshotTest, AFailingFirstBuildServesAnEmptyIndexWithTheTags) {
  Person ann = s_->CreatePerson("Ann", true);
  Enrol(*s_, ann.id, {.plain = UnitVec(1)});
  s_->Update([&](Wtx& tx) { tx.Exec("UPDATE prototypes SET data = x'00'"); });  // not dirty: nothing cached yet
  auto index = s_->Index();
  EXPECT_TRUE(index->people.empty());
  EXPECT_EQ(index->face_model, (ModelTag{"arcface", "1"}));
  EXPECT_TRUE(s_->SnapshotFailing());
  // A model change while failing does not serve the other model's data.
  ext_.SetFace({"arcface", "2"});
  EXPECT_EQ(s_->Index()->face_model, (ModelTag{"arcface", "2"}));
}

TEST(IndexTest, MatchBodyByOriginWithTiesToTheEarlierPerson) {
  Index index;
  for (const char* id : {"per_a", "per_b", "per_c"}) index.people.emplace_back().id = id;
  index.people[0].body.push_back({UnitVec(0.8f), "upload", 100});
  index.people[1].body.push_back({UnitVec(0.8f), "upload", 100});
  index.people[2].body.push_back({UnitVec(1), "face_confirmed", 100});
  BodyMatch m = index.MatchBody("upload", UnitVec(1), 50);
  EXPECT_EQ(m.best, "per_a");
  EXPECT_EQ(m.second, "per_b");
  EXPECT_FLOAT_EQ(m.best_score, 0.8f);
  EXPECT_FLOAT_EQ(m.second_score, 0.8f);
  m = index.MatchBody("face_confirmed", UnitVec(1), 50);
  EXPECT_EQ(m.best, "per_c");
  EXPECT_EQ(m.second, "");
  EXPECT_EQ(m.second_score, -1.f);
  m = index.MatchBody("upload", UnitVec(1), 100);  // expired
  EXPECT_EQ(m.best, "");
  EXPECT_EQ(m.best_score, -1.f);
}

}  // namespace
}  // namespace tavrel::gallery

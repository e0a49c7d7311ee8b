// The people stage on a FakeClock: scripted detections, pictures with
// clothes and face patches, the content-driven face analyser and a gallery
// of two people.
#include <gtest/gtest.h>

#include <limits>

#include "vision/pipeline/camera_fixture.h"
#include "vision/pipeline/people_testing.h"

namespace tavrel::vision::pipeline {
namespace {

using detect::Class;

detect::Object Body(img::Rect box) { return detect::Object{box, 0.9f, Class::kPerson, "person"}; }

// A figure to draw and detect: its box, clothes and face (none from behind).
struct Fig {
  img::Rect box;
  Rgb8 shirt = kRed, trousers = kBlue;
  const Rgb8* skin = nullptr;
};

class PeopleTest : public CameraTest {
 protected:
  void BuildPeople(Config cfg = {}) {
    // Standing figures start at once, without the movement test.
    cfg.report_still_people = true;
    cfg.faces = faces;
    cfg.index = [this] {
      std::lock_guard lock(index_mu);
      return index;
    };
    Build(std::move(cfg));
    Awake();
  }
  // One frame 100 ms on, showing and detecting the figures.
  void Show(const std::vector<Fig>& figs) {
    img::RGB pic = Scene(kW, kH);
    std::vector<detect::Object> objs;
    for (const Fig& f : figs) {
      Person(pic, f.box, f.shirt, f.trousers, f.skin);
      objs.push_back(Body(f.box));
    }
    det->Script(DetectStep{0ms, std::move(objs)});
    clock.Advance(100ms);
    Step(std::move(pic), true);
  }
  void ShowFor(int frames, const std::vector<Fig>& figs) {
    for (int i = 0; i < frames; ++i) Show(figs);
  }
  void SetIndex(std::shared_ptr<const gallery::Index> i) {
    std::lock_guard lock(index_mu);
    index = std::move(i);
  }
  // Frames without anyone until every track has ended.
  void Vanish() { ShowFor(45, {}); }
  std::vector<std::string> People(std::string_view kind) const {
    std::vector<std::string> out;
    for (const Observation& o : Of(kind)) out.push_back(o.identity ? o.identity->person_id : "?");
    return out;
  }

  std::shared_ptr<SkinAnalyzer> faces = std::make_shared<SkinAnalyzer>();
  std::mutex index_mu;
  std::shared_ptr<const gallery::Index> index = TwoPeople();
};

const img::Rect kLeft{20, 10, 60, 88}, kRight{100, 10, 140, 88};

TEST_F(PeopleTest, AFaceNamesThePersonOnceAndSettles) {
  BuildPeople();
  ShowFor(12, {{kLeft, kRed, kBlue, &kSkin1}});
  std::vector<Observation> id = Of(kind::kPersonIdentified);
  ASSERT_EQ(id.size(), 1u);
  ASSERT_TRUE(id[0].identity);
  EXPECT_EQ(id[0].identity->person_id, "p1");
  EXPECT_EQ(id[0].identity->by, "face");
  EXPECT_EQ(id[0].identity->groups, std::vector<std::string>{"family"});
  EXPECT_EQ(id[0].identity->faces, 2);
  EXPECT_TRUE(id[0].frame) << "the first identity observation carries the SD frame";
  EXPECT_TRUE(id[0].face_crop);
  EXPECT_FLOAT_EQ(id[0].face_quality, 0.8f);
  size_t runs = faces->calls().size();
  EXPECT_EQ(runs, 2u) << "one run per 500 ms until two faces named the person";
  ShowFor(10, {{kLeft, kRed, kBlue, &kSkin1}});
  EXPECT_EQ(faces->calls().size(), runs) << "a settled track is not analysed";
  EXPECT_EQ(Of(kind::kPersonIdentified).size(), 1u);
  Vanish();
  std::vector<Observation> ended = Of(kind::kTrackEnded);
  ASSERT_EQ(ended.size(), 1u);
  ASSERT_TRUE(ended[0].face_stats);
  EXPECT_EQ(ended[0].face_stats->runs, 2);
  EXPECT_EQ(ended[0].face_stats->found, 2);
  EXPECT_EQ(ended[0].face_stats->usable, 2);
  EXPECT_EQ(ended[0].identity->person_id, "p1");
}

TEST_F(PeopleTest, ARefusedTokenEndsTheFramesRunsAndTheRestStayDue) {
  Config cfg;
  cfg.max_face_runs = 1;  // a burst of 2
  BuildPeople(cfg);
  const std::vector<Fig> three{{{2, 10, 42, 88}, kRed, kBlue, &kSkin1},
                               {{60, 10, 100, 88}, kRed, kBlue, &kSkin2},
                               {{118, 10, 158, 88}, kRed, kBlue, &kSkinX}};
  ShowFor(2, three);
  std::vector<SkinAnalyzer::Call> calls = faces->calls();
  ASSERT_EQ(calls.size(), 2u) << "the third group waits for a token";
  EXPECT_EQ(calls[0].keys, std::vector<std::string>{"0"});
  EXPECT_EQ(calls[1].keys, std::vector<std::string>{"1"});
  ShowFor(15, three);
  calls = faces->calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[2].keys, std::vector<std::string>{"2"}) << "never analysed: first when a token comes";
}

TEST_F(PeopleTest, AHeadCropNarrowerThan32PixelsIsNotAnalysed) {
  BuildPeople();
  // The head region 130.3..162.7 clamps to 29.7 pixels.
  ShowFor(10, {{{133, 10, 160, 88}, kRed, kBlue, &kSkin1}});
  EXPECT_TRUE(faces->calls().empty());
  ASSERT_FALSE(Of(kind::kTrackStarted).empty());
}

TEST_F(PeopleTest, ContactRechecksAndANewFaceOverturnsTheIdentity) {
  BuildPeople();
  const Fig a{kLeft, kRed, kBlue, &kSkin1};
  ShowFor(12, {a});
  ASSERT_EQ(People(kind::kPersonIdentified), std::vector<std::string>{"p1"});
  size_t settled = faces->calls().size();
  // Someone from behind touches the person: a recheck collects faces.
  ShowFor(10, {a, {{40, 10, 80, 88}, kGreen, kGreen, nullptr}});
  EXPECT_GT(faces->calls().size(), settled) << "a recheck clears settled";
  EXPECT_EQ(People(kind::kPersonIdentified), std::vector<std::string>{"p1"}) << "not consulted in contact";
  // Apart again, the face is another person's.
  ShowFor(12, {{kLeft, kRed, kBlue, &kSkin2}});
  EXPECT_EQ(People(kind::kPersonIdentified), (std::vector<std::string>{"p1", "p2"}));
  Vanish();
  std::vector<Observation> ended = Of(kind::kTrackEnded);
  ASSERT_EQ(ended.size(), 2u);
  const Observation& first = ended[0].track_id == 1 ? ended[0] : ended[1];
  ASSERT_TRUE(first.face_stats);
  EXPECT_EQ(first.face_stats->rechecks, 1) << "contact start; its end restarts the running recheck";
  EXPECT_EQ(first.face_stats->swaps, 1);
  EXPECT_EQ(first.identity->person_id, "p2");
}

TEST_F(PeopleTest, AStrangerSettlesAtEightFacesNotSeven) {
  BuildPeople();
  ShowFor(60, {{kLeft, kRed, kBlue, &kSkinX}});
  std::vector<Observation> s = Of(kind::kStrangerConfirmed);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].identity->kind, "person_unknown");
  EXPECT_EQ(faces->calls().size(), 8u) << "analysed until 8 faces, every 500 ms for 6 s otherwise";
}

TEST_F(PeopleTest, AKnownPersonWhoseEvidenceFadesIsUnresolvedOnce) {
  BuildPeople();
  ShowFor(8, {{kLeft, kRed, kBlue, &kSkin1}});
  ASSERT_EQ(People(kind::kPersonIdentified), std::vector<std::string>{"p1"});
  // The gallery changes: p1's faces now only resemble the prototype.
  auto changed = std::make_shared<gallery::Index>(*TwoPeople());
  changed->people[0].face.clear();
  std::vector<float> near = Axis(1);
  near[3] = 3;  // cosine 0.32 with the faces
  changed->people[0].face["plain"].Add(near);
  SetIndex(changed);
  ShowFor(70, {{kLeft, kRed, kBlue, &kSkin1}});
  std::vector<Observation> u = Of(kind::kPersonUnresolved);
  ASSERT_EQ(u.size(), 1u) << "not again when the accumulator itself gives up after 6 s";
  EXPECT_EQ(u[0].identity->kind, "person_any");
  EXPECT_EQ(Of(kind::kPersonIdentified).size(), 1u);
}

TEST_F(PeopleTest, BadAnalyserAnswersAreCountedAndSurvived) {
  BuildPeople();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  faces->set_extra([](const img::RGB& pic) {
    std::vector<face::Face> out;
    auto face = [](img::Rect box, std::vector<float> emb) {
      face::Face f;
      f.detection.box = box;
      f.quality.score = 0.5f;
      f.embedding = std::move(emb);
      return f;
    };
    out.push_back(face({-500, -500, -400, -400}, Axis(2)));  // outside the crop
    out.push_back(face({kNaN, 0, kNaN, 10}, Axis(2)));       // no centre
    out.push_back(face({0, 0, 4, 4}, {}));                   // no embedding
    out.push_back(face({0, 0, 4, 4}, {1, kNaN, 0}));         // odd and not finite
    for (int i = 0; i < 1000; ++i) out.push_back(face({float(i % pic.w()), 0, float(i % pic.w()) + 1, 1}, {}));
    return out;
  });
  faces->fail_next("face: scripted failure");
  ShowFor(14, {{kLeft, kRed, kBlue, &kSkin1}});
  EXPECT_EQ(People(kind::kPersonIdentified), std::vector<std::string>{"p1"});
  std::vector<std::string> logs = Logs();
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& l) {
    return l.find("face analysis failed: face: scripted failure") != std::string::npos;
  }));
}

TEST_F(PeopleTest, TwoPeopleWhoseTracksSwappedInAContactGetTheirIdentitiesBack) {
  BuildPeople();
  auto at = [](float x0) { return img::Rect{x0, 10, x0 + 40, 88}; };
  ShowFor(12, {{at(20), kRed, kRed, &kSkin1}, {at(100), kBlue, kBlue, &kSkin2}});
  ASSERT_EQ(People(kind::kPersonIdentified), (std::vector<std::string>{"p1", "p2"}));
  // They meet from behind and the tracker hands each box to the other.
  for (float d : {10.f, 20.f, 30.f}) Show({{at(20 + d), kRed, kRed}, {at(100 - d), kBlue, kBlue}});
  ShowFor(3, {{at(50), kBlue, kBlue}, {at(70), kRed, kRed}});
  for (float d : {20.f, 10.f, 0.f}) Show({{at(20 + d), kBlue, kBlue}, {at(100 - d), kRed, kRed}});
  ShowFor(8, {{at(20), kBlue, kBlue}, {at(100), kRed, kRed}});
  EXPECT_EQ(People(kind::kPersonIdentified), (std::vector<std::string>{"p1", "p2", "p2", "p1"}));
  std::vector<Observation> id = Of(kind::kPersonIdentified);
  EXPECT_EQ(id[2].track_id, 1u);
  Vanish();
  for (const Observation& e : Of(kind::kTrackEnded)) {
    ASSERT_TRUE(e.face_stats);
    EXPECT_EQ(e.face_stats->appear_swaps, 1);
    EXPECT_EQ(e.face_stats->swaps, 0) << "a swap by colour is not an overturn";
  }
}

TEST_F(PeopleTest, ThreePeopleInOneContactGetNoVerdict) {
  BuildPeople();
  auto at = [](float x0) { return img::Rect{x0, 10, x0 + 40, 88}; };
  ShowFor(12, {{at(0), kRed, kRed, &kSkin1}, {at(60), kGreen, kGreen}, {at(120), kBlue, kBlue, &kSkin2}});
  ShowFor(3, {{at(30), kRed, kRed}, {at(60), kGreen, kGreen}, {at(90), kBlue, kBlue}});
  ShowFor(10, {{at(0), kBlue, kBlue}, {at(60), kGreen, kGreen}, {at(120), kRed, kRed}});
  EXPECT_EQ(People(kind::kPersonIdentified), (std::vector<std::string>{"p1", "p2"}));
}

TEST_F(PeopleTest, ASwapCheckLapsesFourSecondsAfterTheContact) {
  BuildPeople();
  auto at = [](float x0) { return img::Rect{x0, 10, x0 + 40, 88}; };
  ShowFor(12, {{at(20), kRed, kRed, &kSkin1}, {at(100), kBlue, kBlue, &kSkin2}});
  ShowFor(3, {{at(50), kRed, kRed}, {at(70), kBlue, kBlue}});
  // The second stays next to a third person (not isolated) for over 4 s.
  ShowFor(45, {{at(20), kBlue, kBlue}, {at(100), kRed, kRed}, {at(110), kGreen, kGreen}});
  ShowFor(10, {{at(20), kBlue, kBlue}, {at(100), kRed, kRed}});
  EXPECT_EQ(People(kind::kPersonIdentified), (std::vector<std::string>{"p1", "p2"}));
}

}  // namespace
}  // namespace tavrel::vision::pipeline

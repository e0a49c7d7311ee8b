// The people stage on a FakeClock: scripted detections, pictures with
// clothes and face patches, the content-driven face analyser and a gallery
// of two people.
#include <gtest/gtest.h>

#include <limits>

#include "vision/pipeline/camera_fixture.h"
#include "vision/pipeline/people_testing.h"
#include "vision/pipeline/visit_testing.h"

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
  // The camera tasks read the index through this fixture until closed.
  ~PeopleTest() override {
    if (p) p->Close();
  }
  void BuildPeople(Config cfg = {}, CameraConfig cc = {}) {
    // Standing figures start at once, without the movement test.
    cfg.report_still_people = true;
    cfg.faces = faces;
    cfg.index = [this] {
      std::lock_guard lock(index_mu);
      return index;
    };
    Build(std::move(cfg), std::move(cc));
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

TEST_F(PeopleTest, HDIsWantedWhileAPersonIsNotSettled) {
  std::atomic<int> demands{0};
  BuildPeople({}, {.hd_demand = [&](bool) { ++demands; }});
  ShowFor(50, {{kLeft, kRed, kBlue}});
  EXPECT_TRUE(cam->Stats().hd.wanted) << "5 s old, its back turned: no face read yet";
  ShowFor(10, {{kLeft, kRed, kBlue, &kSkin1}});
  ASSERT_EQ(People(kind::kPersonIdentified), std::vector<std::string>{"p1"});
  EXPECT_FALSE(cam->Stats().hd.wanted) << "settled";
  EXPECT_GE(demands.load(), 2);
}

TEST_F(PeopleTest, ColourSamplesEvery400msAtMostEight) {
  BuildPeople();
  auto samples = [&] {
    std::vector<Visit> v = CameraTesting::shared(*cam).visits.Snapshot();
    return v.empty() ? -1 : v.back().n;
  };
  ShowFor(2, {{kLeft, kRed, kBlue}});  // tentative, then started: the first sample
  EXPECT_EQ(samples(), 1);
  ShowFor(9, {{kLeft, kRed, kBlue}});
  EXPECT_EQ(samples(), 3) << "at 0, 400 and 800 ms";
  ShowFor(40, {{kLeft, kRed, kBlue}});
  EXPECT_EQ(samples(), 8);
}

TEST_F(PeopleTest, AFaceHalfwayBetweenTwoPeopleIsNobodysAndCountedAmbiguous) {
  BuildPeople();
  // Head points (40, 19.36) and (70, 19.36); the shared crop starts at
  // (16, 6.1), so the midpoint lies at (39, 13.26) of it.
  faces->set_extra([](const img::RGB&) {
    std::vector<face::Face> out(1);
    out[0].detection.box = {35, 9.26f, 43, 17.26f};
    out[0].quality.score = 0.9f;
    out[0].embedding = Axis(1);
    return out;
  });
  ShowFor(10, {{kLeft, kRed, kBlue}, {{50, 10, 90, 88}, kGreen, kGreen}});
  Vanish();
  int ambiguous = 0, found = 0;
  for (const Observation& e : Of(kind::kTrackEnded)) {
    ASSERT_TRUE(e.face_stats);
    ambiguous += e.face_stats->ambiguous;
    found += e.face_stats->found;
  }
  EXPECT_GE(ambiguous, 2) << "one member per run";
  EXPECT_EQ(found, 0);
  EXPECT_TRUE(Of(kind::kPersonIdentified).empty());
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

class RetrackTest : public PeopleTest {
 protected:
  // Person 1 is named by face, passes behind a pillar for 6 s and comes
  // back with its back turned: a new track.
  void BehindThePillar(Config cfg = {}) {
    BuildPeople(cfg);
    ShowFor(25, {{kLeft, kRed, kBlue, &kSkin1}});
    ASSERT_EQ(People(kind::kPersonIdentified), std::vector<std::string>{"p1"});
    ShowFor(60, {});
    ASSERT_EQ(Of(kind::kTrackEnded).size(), 1u);
    ShowFor(15, {{kLeft, kRed, kBlue}});
  }
  Shared& shared() { return CameraTesting::shared(*cam); }
  const FaceStats& StatsOf(uint64_t track) const {
    for (const Observation& o : Of(kind::kTrackEnded))
      if (o.track_id == track && o.face_stats) return *o.face_stats;
    static const FaceStats none;
    ADD_FAILURE() << "no track_ended of " << track;
    return none;
  }
};

TEST_F(RetrackTest, AReacquiredTrackInheritsTheIdentityAndEndsWithIt) {
  BehindThePillar();
  std::vector<Observation> id = Of(kind::kPersonIdentified);
  ASSERT_EQ(id.size(), 2u);
  EXPECT_NE(id[1].track_id, id[0].track_id);
  EXPECT_EQ(id[1].identity->person_id, "p1");
  EXPECT_EQ(id[1].identity->by, "retrack");
  EXPECT_GE(id[1].identity->confidence, 0.2f);
  EXPECT_LE(id[1].identity->confidence, 0.45f);
  EXPECT_EQ(id[1].identity->groups, std::vector<std::string>{"family"});
  Vanish();
  std::vector<Observation> ended = Of(kind::kTrackEnded);
  ASSERT_EQ(ended.size(), 2u);
  ASSERT_TRUE(ended[1].identity);
  EXPECT_EQ(ended[1].identity->person_id, "p1") << "track_ended keeps the inherited identity";
  EXPECT_EQ(ended[1].identity->by, "retrack");
  EXPECT_EQ(StatsOf(ended[1].track_id).retracks, 1);
}

TEST_F(RetrackTest, OwnFacesConfirmTheInheritance) {
  BehindThePillar();
  ShowFor(12, {{kLeft, kRed, kBlue, &kSkin1}});
  std::vector<Observation> id = Of(kind::kPersonIdentified);
  ASSERT_EQ(id.size(), 3u);
  EXPECT_EQ(id[2].identity->by, "face");
  EXPECT_EQ(id[2].identity->person_id, "p1");
  Vanish();
  const FaceStats& s = StatsOf(id[2].track_id);
  EXPECT_EQ(s.retrack_confirmed, 1);
  EXPECT_EQ(s.retracks, 1);
}

TEST_F(RetrackTest, AnotherPersonsFacesMakeItWrongAndRaiseTheThreshold) {
  BehindThePillar();
  ASSERT_EQ(Of(kind::kPersonIdentified).size(), 2u);
  ShowFor(12, {{kLeft, kRed, kBlue, &kSkin2}});
  EXPECT_EQ(People(kind::kPersonIdentified), (std::vector<std::string>{"p1", "p1", "p2"}));
  EXPECT_GT(shared().visits.Threshold("cam1", clock.NowNs()), 1.0f)
      << "the inheritance's similarity (about 1) + 0.05, for 12 h";
  EXPECT_FLOAT_EQ(shared().visits.Threshold("cam1", clock.NowNs() + 12 * 3600 * kSecNs + kSecNs), 0.85f);
  Vanish();
  const FaceStats& s = StatsOf(Of(kind::kPersonIdentified)[2].track_id);
  EXPECT_EQ(s.retrack_wrong, 1);
  EXPECT_EQ(s.retrack_confirmed + s.retrack_dropped, 0);
}

TEST_F(RetrackTest, AStrangerDecisionMakesItWrong) {
  Config cfg;
  cfg.identify.min_faces = 4;  // a stranger is decided at 3 faces, before the faces count against it
  BehindThePillar(cfg);
  ASSERT_EQ(Of(kind::kPersonIdentified).size(), 2u);
  ShowFor(40, {{kLeft, kRed, kBlue, &kSkinX}});
  ASSERT_EQ(Of(kind::kStrangerConfirmed).size(), 1u);
  EXPECT_GT(shared().visits.Threshold("cam1", clock.NowNs()), 1.0f);
  Vanish();
  const FaceStats& s = StatsOf(Of(kind::kStrangerConfirmed)[0].track_id);
  EXPECT_EQ(s.retrack_wrong, 1);
  EXPECT_EQ(s.retrack_dropped, 0);
}

TEST_F(RetrackTest, FacesThatMatchNobodyDropTheInheritance) {
  BehindThePillar();
  ShowFor(8, {{kLeft, kRed, kBlue, &kSkinX}});
  ASSERT_EQ(Of(kind::kPersonUnresolved).size(), 1u);
  Vanish();
  EXPECT_EQ(StatsOf(Of(kind::kPersonUnresolved)[0].track_id).retrack_dropped, 1);
}

TEST_F(RetrackTest, RecognisedElsewhereDropsTheInheritance) {
  BehindThePillar();
  ASSERT_EQ(Of(kind::kPersonIdentified).size(), 2u);
  shared().face_board.Saw("p1", "camB", clock.NowNs());
  ShowFor(2, {{kLeft, kRed, kBlue}});
  std::vector<Observation> u = Of(kind::kPersonUnresolved);
  ASSERT_EQ(u.size(), 1u) << "the inherited identity falls back to unresolved";
  ShowFor(60, {{kLeft, kRed, kBlue}});
  EXPECT_EQ(Of(kind::kPersonIdentified).size(), 2u) << "never retracked again";
  Vanish();
  EXPECT_EQ(StatsOf(u[0].track_id).retrack_dropped, 1);
}

TEST_F(RetrackTest, NoInheritanceWhileTheOwnerIsOnAnotherCamera) {
  BuildPeople();
  ShowFor(12, {{kLeft, kRed, kBlue, &kSkin1}});
  ShowFor(60, {});
  for (int i = 0; i < 15; ++i) {
    shared().face_board.Saw("p1", "camB", clock.NowNs());
    Show({{kLeft, kRed, kBlue}});
  }
  EXPECT_EQ(Of(kind::kPersonIdentified).size(), 1u);
}

TEST_F(RetrackTest, AnEarlierVisitOnTheSameCameraIsLinkedByRetrack) {
  BuildPeople();
  ShowFor(15, {{kLeft, kRed, kBlue}});  // back turned
  ShowFor(60, {});
  ASSERT_EQ(Of(kind::kTrackEnded).size(), 1u);
  const Observation first_end = Of(kind::kTrackEnded)[0];
  ShowFor(15, {{kLeft, kRed, kBlue, &kSkin1}});
  std::vector<Observation> l = Of(kind::kIdentityLinked);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].camera, "cam1");
  EXPECT_EQ(l[0].track_id, first_end.track_id);
  EXPECT_EQ(l[0].identity->by, "retrack");
  EXPECT_EQ(l[0].identity->person_id, "p1");
  EXPECT_TRUE(l[0].identity->from.empty());
  EXPECT_GE(l[0].identity->confidence, 0.2f);
  EXPECT_LE(l[0].identity->confidence, 0.45f);
  Vanish();
  EXPECT_EQ(Of(kind::kIdentityLinked).size(), 1u) << "the end does not link again";
}

// Visits of another camera "camA": gone, like the figure drawn here.
class HandoffTest : public RetrackTest {
 protected:
  Visit Earlier(uint64_t id, double start_s, double end_s) {
    img::RGB pic = Scene(kW, kH);
    Person(pic, kLeft, kGreen, kYellow, nullptr);
    Visit v = Gone("camA", id, 0, 0);
    v.desc = *DescribeColour(pic, kLeft);
    const int64_t now = clock.NowNs();
    v.start_ns = now + int64_t(start_s * kSecNs);
    v.end_ns = now + int64_t(end_s * kSecNs);
    return v;
  }
};

TEST_F(HandoffTest, AFaceOnThisCameraNamesTheVisitOnAnotherByHandoff) {
  BuildPeople();
  shared().visits.Put(clock.NowNs(), Earlier(7, -30, -20));
  ShowFor(15, {{kLeft, kGreen, kYellow, &kSkin2}});
  std::vector<Observation> l = Of(kind::kIdentityLinked);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].camera, "camA");
  EXPECT_EQ(l[0].track_id, 7u);
  EXPECT_EQ(l[0].identity->by, "handoff");
  EXPECT_EQ(l[0].identity->from, "cam1");
  EXPECT_EQ(l[0].identity->person_id, "p2");
  EXPECT_LE(l[0].identity->confidence, 0.4f);
  EXPECT_EQ(l[0].track_start_ms, (clock.NowNs() - 15 * 100'000'000 - 30 * kSecNs) / 1'000'000 + 0)
      << "the linked visit's start";
}

TEST_F(HandoffTest, AChainOfFiveVisitsLinksFour) {
  BuildPeople();
  for (int i = 0; i < 5; ++i) shared().visits.Put(clock.NowNs(), Earlier(10 + i, -50 + 9 * i, -42 + 9 * i));
  ShowFor(15, {{kLeft, kGreen, kYellow, &kSkin2}});
  std::vector<Observation> l = Of(kind::kIdentityLinked);
  ASSERT_EQ(l.size(), 4u);
  std::vector<uint64_t> ids;
  for (const Observation& o : l) ids.push_back(o.track_id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{14, 13, 12, 11}));
  EXPECT_EQ(l[0].identity->by, "handoff");
  EXPECT_EQ(l[1].identity->by, "retrack");
  for (size_t i = 1; i < l.size(); ++i) EXPECT_LE(l[i].identity->confidence, l[i - 1].identity->confidence);
  std::vector<Visit> snap = shared().visits.Snapshot();
  for (const Visit& v : snap)
    if (v.cam == "camA") {
      EXPECT_EQ(v.linked.empty(), v.id == 10) << v.id;
    }
}

TEST_F(HandoffTest, AVisitWhoseFacesNamedSomeoneElseIsNotLinked) {
  BuildPeople();
  Visit v = Earlier(7, -30, -20);
  v.faces = 2, v.best = "p1", v.score = 0.5f;
  shared().visits.Put(clock.NowNs(), v);
  ShowFor(15, {{kLeft, kGreen, kYellow, &kSkin2}});
  EXPECT_TRUE(Of(kind::kIdentityLinked).empty());
  ASSERT_EQ(People(kind::kPersonIdentified), std::vector<std::string>{"p2"});
}

}  // namespace
}  // namespace tavrel::vision::pipeline

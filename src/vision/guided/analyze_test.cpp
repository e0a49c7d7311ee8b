#include "vision/guided/analyze.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vision/guided/analyze_testing.h"
#include "vision/guided/coverage_testing.h"
#include "vision/guided/faces_testing.h"
#include "vision/img/picture_testing.h"

namespace tavrel::guided {
namespace {

using testing::Colour;
using testing::FaceAt;
using testing::FakeFinder;
using testing::FakePose;
using testing::Figure;
using testing::Filled;
using testing::Scene;
using testing::Share;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr Colour kRed{220, 80, 80}, kBlue{80, 100, 230}, kGrey{128, 128, 128};

Person Someone(img::Rect box, uint64_t track = 1, float score = 0.9f) { return {box, score, track, ""}; }

// A 640 x 360 scene with the people painted in.
Shot SceneShot(std::vector<Person> persons, bool hd = false) {
  std::vector<Figure> figs;
  for (const Person& p : persons) figs.push_back({p.box, kRed, kBlue});
  Shot s;
  s.at_ms = testing::kT0;
  s.sd = Share(Scene(640, 360, figs));
  if (hd) {
    std::vector<Figure> big;
    for (Figure f : figs) {
      f.box = f.box.Scale(2, 2);
      big.push_back(f);
    }
    s.hd = Share(testing::SceneNv12(1280, 720, big));
  }
  s.persons = std::move(persons);
  return s;
}

// The person at index 0 of the shot measured as the target.
FrameObs Measure(const Vision& v, const Shot& s, bool face = true, bool pose = true) {
  const auto seen = v.People(s);
  int pick = -1;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].det == 0) pick = int(i);
  }
  return v.ObserveFor(seen, s, pick, false, face, pose);
}

TEST(PeopleTest, SeenPeopleFromUsableBoxesOfScoreAtLeastHalf) {
  Shot s = SceneShot(
      {Someone({100, 40, 200, 340}, 1), Someone({300, 40, 400, 340}, 2, 0.49f), Someone({400, 40, 500, 340}, 3, 0.5f)});
  s.persons.push_back(Someone({kNaN, 0, 10, 10}, 4));
  s.persons.push_back(Someone({0, 0, kInf, 10}, 5));
  s.persons.push_back(Someone({50, 50, 10, 100}, 6));  // inverted
  s.persons.push_back(Someone({0, 0, 10, 10}, 7, kNaN));
  s.persons[0].person_id = "per_a";
  const Vision v;
  const std::vector<Seen> seen = v.People(s);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].det, 0);
  EXPECT_EQ(seen[0].track_id, 1u);
  EXPECT_EQ(seen[0].person_id, "per_a");
  EXPECT_EQ(seen[0].box, (img::Rect{100.f / 640, 40.f / 360, 200.f / 640, 340.f / 360}));
  ASSERT_NE(seen[0].sig, nullptr);
  EXPECT_EQ(*seen[0].sig, *SignatureOf(*s.sd, s.persons[0].box));
  EXPECT_EQ(seen[1].det, 2);
  EXPECT_EQ(seen[1].track_id, 3u);

  for (Shot bad : {Shot{}, SceneShot({Someone({1, 1, 5, 5})})}) {
    if (bad.sd) bad.sd = Share(img::RGB::Black(0, 360));
    EXPECT_TRUE(v.People(bad).empty());
  }
}

TEST(PeopleTest, AThousandPersonsAreBounded) {
  std::vector<Person> many;
  for (int i = 0; i < 1000; ++i)
    many.push_back(Someone({float(i % 600), 0, float(i % 600) + 40, 360}, uint64_t(i + 1)));
  const Shot s = SceneShot(many);
  const Vision v;
  const auto seen = v.People(s);
  EXPECT_EQ(seen.size(), kMaxShotPersons);
  // A pick beyond the bound measures nobody.
  std::vector<Seen> far = seen;
  far[0].det = 900;
  EXPECT_EQ(v.ObserveFor(far, s, 0, false, true, true).persons, 0);
  EXPECT_GT(v.ObserveFor(seen, s, 0, false, true, true).persons, 0);
}

TEST(ObserveForTest, UnusableShotsAndPicksMeasureNobody) {
  const Vision v;
  const Shot s = SceneShot({Someone({100, 40, 200, 340})});
  const auto seen = v.People(s);
  Shot nosd = SceneShot({Someone({100, 40, 200, 340})});
  nosd.sd.reset();
  Shot zero = SceneShot({Someone({100, 40, 200, 340})});
  zero.sd = Share(img::RGB::Black(640, 0));
  Shot fewer = SceneShot({});
  std::vector<Seen> bad_det = seen;
  bad_det[0].det = -1;
  struct Row {
    const char* name;
    const Shot* shot;
    std::vector<Seen> seen;
    int pick;
  };
  const Row rows[] = {
      {"no pick", &s, seen, -1},       {"pick past the list", &s, seen, 1},       {"no SD picture", &nosd, seen, 0},
      {"zero height", &zero, seen, 0}, {"det past the persons", &fewer, seen, 0}, {"negative det", &s, bad_det, 0},
  };
  for (const Row& r : rows) {
    const FrameObs o = v.ObserveFor(r.seen, *r.shot, r.pick, false, true, true);
    EXPECT_EQ(o.at_ms, testing::kT0) << r.name;
    ASSERT_TRUE(o.seen) << r.name;
    EXPECT_EQ(o.seen->size(), r.seen.size()) << r.name;
    EXPECT_EQ(o.persons, 0) << r.name;
    EXPECT_FALSE(o.target) << r.name;
    EXPECT_FALSE(o.jpeg) << r.name;
  }
  // A box the pipeline got wrong is not measured, whatever the list says.
  for (img::Rect box : {img::Rect{kNaN, 40, 200, 340}, img::Rect{0, 0, kInf, 10}, img::Rect{200, 340, 100, 40}}) {
    Shot b = SceneShot({Someone({100, 40, 200, 340})});
    b.persons[0].box = box;
    const FrameObs o = v.ObserveFor(seen, b, 0, false, true, true);
    EXPECT_EQ(o.persons, 0);
    EXPECT_TRUE(o.target);
  }
}

TEST(ObserveForTest, MeasuresOnSdOrOnHdAtItsScale) {
  const Vision v;
  for (bool hd : {false, true}) {
    const Shot s = SceneShot({Someone({100.25f, 40.25f, 200.25f, 240.25f})}, hd);
    const FrameObs o = Measure(v, s);
    const float k = hd ? 2 : 1;
    EXPECT_EQ(o.persons, 1);
    EXPECT_EQ(o.track_id, 1u);
    EXPECT_TRUE(o.target);
    EXPECT_FALSE(o.probe);
    EXPECT_EQ(o.box, (img::Rect{100.25f / 640, 40.25f / 360, 200.25f / 640, 240.25f / 360}));
    EXPECT_FLOAT_EQ(o.box_px, 200 * k);
    EXPECT_EQ(o.frame_w, int(640 * k));
    EXPECT_EQ(o.frame_h, int(360 * k));
    // 15 % around the box, from x 85.25, y 10.25 (SD) or 170.5, 20.5 (HD)
    // to x 215.25, y 270.25 or 430.5, 540.5: the near edges cut down, the
    // far ones cut down in RGB and rounded up in NV12.
    EXPECT_FLOAT_EQ(o.crop.x0, 85.f / 640);
    EXPECT_FLOAT_EQ(o.crop.y0, 10.f / 360);
    EXPECT_FLOAT_EQ(o.crop.x1, hd ? 431.f / 1280 : 215.f / 640);
    EXPECT_FLOAT_EQ(o.crop.y1, hd ? 541.f / 720 : 270.f / 360);
    EXPECT_EQ(o.box_in_crop, (img::Rect{15.25f * k, 30.25f * k, 115.25f * k, 230.25f * k}));
    EXPECT_EQ(o.lighting, "day");
    EXPECT_EQ(o.masked, 0);
    EXPECT_TRUE(o.jpeg);
  }
}

TEST(ObserveForTest, AnEmptyHdPictureMeasuresOnSd) {
  const Vision v;
  Shot s = SceneShot({Someone({100, 40, 200, 240})});
  s.hd = Share(img::NV12{});
  const FrameObs o = Measure(v, s);
  EXPECT_EQ(o.frame_w, 640);
  EXPECT_FLOAT_EQ(o.box_px, 200);
}

TEST(ObserveForTest, CountsAndMasksTheOthers) {
  const Vision v;
  const img::Rect me{100, 40, 200, 240};
  struct Row {
    const char* name;
    Person other;
    int persons;
    bool touching;
    bool masked;
  };
  const Row rows[] = {
      {"0.49 is masked, not counted", Someone({180, 40, 260, 240}, 2, 0.49f), 1, false, true},
      {"0.4 as tall counts", Someone({400, 100, 440, 180}, 2), 2, false, false},
      {"0.39 as tall does not", Someone({400, 100, 440, 178}, 2), 1, false, false},
      {"overlapping the widened box", Someone({205, 40, 260, 240}, 2), 2, true, true},
      // The widened box ends at x 210: an edge that touches is no overlap.
      {"touching its edge", Someone({210, 40, 260, 240}, 2), 2, false, true},
      {"a bad box is left out", Someone({kNaN, 40, 260, 240}, 2), 1, false, false},
  };
  for (const Row& r : rows) {
    const Shot s = SceneShot({Someone(me), r.other});
    const FrameObs o = Measure(v, s);
    EXPECT_EQ(o.persons, r.persons) << r.name;
    EXPECT_EQ(o.touching, r.touching) << r.name;
    EXPECT_EQ(o.masked > 0, r.masked) << r.name;
  }
}

TEST(ObserveForTest, AGreyPictureIsInfraredAndNeedsNoMask) {
  const Vision v;
  Shot s;
  s.at_ms = testing::kT0;
  s.sd = Share(Filled(640, 360, kGrey));
  s.persons = {Someone({100, 40, 200, 240}), Someone({150, 40, 250, 240}, 2), Someone({0, 0, 640, 360}, 3, 0.2f)};
  const FrameObs o = Measure(v, s);
  EXPECT_EQ(o.masked, 0);
  EXPECT_EQ(o.lighting, "infrared");
  EXPECT_NEAR(o.luma, 128, 1e-3);
  // A dark coloured one is dim, a bright coloured one day.
  s.sd = Share(Filled(640, 360, {60, 30, 30}));
  EXPECT_EQ(Measure(v, s).lighting, "dim");
  s.sd = Share(Filled(640, 360, {220, 110, 110}));
  EXPECT_EQ(Measure(v, s).lighting, "day");
}

TEST(ObserveForTest, FaceSearchInTheHeadRegion) {
  auto finder = std::make_shared<FakeFinder>();
  Vision v;
  v.faces = finder;
  std::vector<float> eyes;
  finder->faces = [&](const img::RGB& head) {
    std::vector<Face> out;
    for (float e : eyes) out.push_back(FaceAt(head, 5, e));
    return out;
  };
  struct Row {
    const char* name;
    img::Rect box;
    std::vector<float> eyes;
    bool searched;
    std::optional<float> chosen;
  };
  const Row rows[] = {
      // Height 200: faces need 0.015 x 200 = 3 px between the eyes.
      {"2 px in a 200 px box is ignored", {100, 40, 200, 240}, {2}, true, std::nullopt},
      {"3 px is kept", {100, 40, 200, 240}, {3}, true, 3},
      {"the widest eyes, the first of equals", {100, 40, 200, 240}, {10, 30, 30, 2}, true, 30},
      // Head regions 1.2 w wide: 15 px is not searched, 16.2 is.
      {"a 15 px head region", {100, 40, 112.5f, 240}, {30}, false, std::nullopt},
      {"a 16 px head region", {100, 40, 113.5f, 240}, {30}, true, 30},
  };
  for (const Row& r : rows) {
    eyes = r.eyes;
    finder->searched.clear();
    const FrameObs o = Measure(v, SceneShot({Someone(r.box)}));
    EXPECT_EQ(!finder->searched.empty(), r.searched) << r.name;
    ASSERT_EQ(o.face.has_value(), r.chosen.has_value()) << r.name;
    if (r.chosen) {
      EXPECT_EQ(o.face->eye_distance, *r.chosen) << r.name;
    }
  }
  // The head region is what is searched: the box 100 x 200 at (15, 30) in
  // the crop gives x 5..125 and y 20..130 (down by max(h / 2, w)).
  eyes = {30};
  finder->searched.clear();
  const FrameObs o = Measure(v, SceneShot({Someone({100, 40, 200, 240})}));
  ASSERT_EQ(finder->searched.size(), 1u);
  EXPECT_EQ(finder->searched[0], (std::pair<int64_t, int64_t>{120, 110}));
  EXPECT_EQ(o.face->yaw, 5);
  EXPECT_FALSE(o.face->embed);  // no embed function in this Vision
  // Not wanted: not searched.
  finder->searched.clear();
  EXPECT_FALSE(Measure(v, SceneShot({Someone({100, 40, 200, 240})}), false).face);
  EXPECT_TRUE(finder->searched.empty());
}

TEST(ObserveForTest, ProbesSearchAFaceAndNoPose) {
  auto finder = std::make_shared<FakeFinder>();
  auto pose = std::make_shared<FakePose>();
  Vision v{finder, pose, {}};
  finder->faces = [](const img::RGB& head) { return testing::OneFace(FaceAt(head, 0)); };
  const Shot s = SceneShot({Someone({100, 40, 200, 240})});
  const auto seen = v.People(s);
  const FrameObs probe = v.ObserveFor(seen, s, 0, true, false, true);
  EXPECT_TRUE(probe.probe);
  EXPECT_FALSE(probe.target);
  EXPECT_TRUE(probe.face);
  EXPECT_FALSE(probe.pose);
  EXPECT_EQ(pose->calls, 0);
  const FrameObs target = v.ObserveFor(seen, s, 0, false, false, true);
  EXPECT_FALSE(target.face);
  ASSERT_TRUE(target.pose);
  EXPECT_EQ(pose->calls, 1);
  // Keypoints are in crop pixels: the hips inside the box in the crop.
  EXPECT_GT((*target.pose)[vision::pose::kLeftHip].y, target.box_in_crop.y0);
  EXPECT_LT((*target.pose)[vision::pose::kLeftHip].y, target.box_in_crop.y1);
}

TEST(ObserveForTest, FailuresOfTheModels) {
  auto finder = std::make_shared<FakeFinder>();
  auto pose = std::make_shared<FakePose>();
  finder->faces = [](const img::RGB&) -> std::vector<Face> { throw std::runtime_error("detector failed"); };
  pose->fail = "pose failed";
  Vision v{finder, pose, [](const img::RGB&) -> std::vector<float> { throw std::runtime_error("embedder failed"); }};
  const FrameObs o = Measure(v, SceneShot({Someone({100, 40, 200, 240})}));
  EXPECT_EQ(o.persons, 1);
  EXPECT_FALSE(o.face);
  EXPECT_FALSE(o.pose);
  // The embedder's failure reaches whoever calls the lazy embed.
  finder->faces = [](const img::RGB& head) { return testing::OneFace(FaceAt(head, 0)); };
  const FrameObs f = Measure(v, SceneShot({Someone({100, 40, 200, 240})}));
  ASSERT_TRUE(f.face);
  ASSERT_TRUE(f.face->embed);
  EXPECT_THROW(f.face->embed(), std::runtime_error);
}

TEST(ObserveForTest, ThePicturesStayUnchangedAndOnlyTheCopiesLive) {
  auto finder = std::make_shared<FakeFinder>();
  finder->faces = [](const img::RGB& head) { return testing::OneFace(FaceAt(head, 0)); };
  int embedded = 0;
  Vision v{finder, nullptr, [&](const img::RGB& aligned) {
             ++embedded;
             EXPECT_EQ(aligned.w(), 112);
             return std::vector<float>{1, 0};
           }};
  FrameObs o;
  std::weak_ptr<const img::RGB> sd;
  std::weak_ptr<const img::NV12> hd;
  {
    // The other person overlaps the measured one: its box is painted over
    // in the crop, never in the shot's pictures.
    Shot s = SceneShot({Someone({100, 40, 200, 240}), Someone({150, 40, 250, 240}, 2)}, true);
    const std::vector<uint8_t> sd_before(s.sd->pix().begin(), s.sd->pix().end());
    const std::vector<uint8_t> hd_before(s.hd->buffer().begin(), s.hd->buffer().end());
    o = Measure(v, s);
    EXPECT_GT(o.masked, 0);
    EXPECT_TRUE(std::equal(sd_before.begin(), sd_before.end(), s.sd->pix().begin()));
    EXPECT_TRUE(std::equal(hd_before.begin(), hd_before.end(), s.hd->buffer().begin()));
    sd = s.sd;
    hd = s.hd;
  }
  EXPECT_TRUE(sd.expired());
  EXPECT_TRUE(hd.expired());
  ASSERT_TRUE(o.jpeg);
  const Jpeg jpeg = o.jpeg();
  ASSERT_NE(jpeg, nullptr);
  ASSERT_GT(jpeg->size(), 4u);
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  ASSERT_TRUE(o.face && o.face->embed);
  EXPECT_EQ(embedded, 0);  // lazily
  EXPECT_EQ(o.face->embed(), (std::vector<float>{1, 0}));
  EXPECT_EQ(embedded, 1);
}

TEST(ObserveForTest, HugeBoxesAreClippedInSixtyFourBits) {
  const Vision v;
  Shot s = SceneShot({Someone({-1e30f, -1e30f, 1e30f, 1e30f}), Someone({-3e38f, -3e38f, 3e38f, 3e38f}, 2)});
  const auto seen = v.People(s);
  ASSERT_EQ(seen.size(), 2u);
  const FrameObs o = v.ObserveFor(seen, s, 0, false, true, true);
  EXPECT_EQ(o.crop, (img::Rect{0, 0, 1, 1}));
  EXPECT_EQ(o.persons, 2);
}

TEST(MaskOthersTest, PaintsEachPixelOnce) {
  const img::Rect self{5, 2, 10, 8};  // centres 5.5..9.5 x 2.5..7.5 are kept: 5 x 6
  struct Row {
    const char* name;
    std::vector<img::Rect> others;
    int64_t changed;
  };
  const Row rows[] = {
      {"one box", {{0, 0, 5, 5}}, 25},
      // The second box: 25 pixels, 15 of them the person's, 4 already grey.
      {"two overlapping boxes", {{0, 0, 5, 5}, {3, 3, 8, 8}}, 25 + 6},
      {"fractions: near edges cut down, far edges up", {{0.5f, 0.5f, 4.2f, 4.2f}}, 25},
      {"everything but the person", {{-5, -5, 100, 100}}, 200 - 30},
      {"a far edge past the crop", {{19.5f, 9.5f, 1e30f, 1e30f}}, 1},
      {"NaN", {{kNaN, 0, 5, 5}}, 0},
      {"inverted", {{5, 5, 0, 0}}, 0},
      {"outside", {{30, 0, 40, 5}, {-10, -10, -1, -1}}, 0},
  };
  for (const Row& r : rows) {
    img::RGB crop = Filled(20, 10, kRed);
    EXPECT_EQ(MaskOthers(crop, r.others, self), r.changed) << r.name;
    int64_t grey = 0;
    for (size_t i = 0; i < crop.pix().size(); i += 3) grey += crop.pix()[i] == 128 && crop.pix()[i + 1] == 128;
    EXPECT_EQ(grey, r.changed) << r.name;
  }
  img::RGB grey = Filled(20, 10, kGrey);
  EXPECT_EQ(MaskOthers(grey, {{0, 0, 20, 10}}, self), 0);
}

TEST(PhotometryTest, SamplingStepAndMeans) {
  // One white pixel at the range's top-left corner, black elsewhere: the
  // clipped share is one over the number of samples.
  struct Row {
    img::Rect box;
    int64_t samples;
  };
  const Row rows[] = {
      {{0, 0, 100, 100}, 50 * 50},               // n = 2.5 rounded up to 3: step 2
      {{0, 0, 77, 77}, 77 * 77},                 // n = 1.48: step 1
      {{0, 0, 100, 60}, 50 * 30},                // n = 1.5 rounded up to 2: step 2
      {{0, 0, 200, 200}, 50 * 50},               // n = 10: step 4
      {{0, 0, 300, 300}, 60 * 60},               // n = 22.5 -> 23: step 5
      {{10.7f, 3.2f, 110.9f, 103.9f}, 50 * 50},  // 10..110 x 3..103
  };
  for (const Row& r : rows) {
    img::RGB pic = img::RGB::Black(400, 400);
    testing::Paint(pic,
                   {float(int(r.box.x0)), float(int(r.box.y0)), float(int(r.box.x0)) + 1, float(int(r.box.y0)) + 1},
                   {255, 255, 255});
    const Photometry p = PhotometryOf(pic, r.box);
    EXPECT_FLOAT_EQ(p.clipped, 1.0f / float(r.samples)) << r.box.x1;
    EXPECT_NEAR(p.luma, 255.0 / double(r.samples), 1e-4) << r.box.x1;
  }
  const img::RGB pic = Filled(10, 10, {200, 100, 50});
  const Photometry p = PhotometryOf(pic, {0, 0, 10, 10});
  EXPECT_NEAR(p.luma, 0.299 * 200 + 0.587 * 100 + 0.114 * 50, 1e-4);
  EXPECT_NEAR(p.saturation, 150.0 / 200, 1e-6);
  EXPECT_EQ(p.clipped, 0);
  for (img::Rect empty : {img::Rect{5, 5, 5, 9}, img::Rect{kNaN, 0, 5, 5}, img::Rect{20, 20, 30, 30}}) {
    const Photometry z = PhotometryOf(pic, empty);
    EXPECT_EQ(z.luma, 0);
    EXPECT_EQ(z.clipped, 0);
    EXPECT_EQ(z.saturation, 0);
  }
}

// The engine's whole session, fed by the adapter from synthetic frames:
// the person turns as the cue asks, the fake finder reports the face the
// turn shows and the fake estimator the body.
TEST(AdapterSessionTest, AFullSessionThroughTheAdapterReachesDone) {
  for (bool hd : {false, true}) {
    auto finder = std::make_shared<FakeFinder>();
    auto pose = std::make_shared<FakePose>();
    std::optional<float> face_yaw = 0;
    double body_yaw = 0;
    finder->faces = [&](const img::RGB& head) {
      return face_yaw ? testing::OneFace(FaceAt(head, *face_yaw)) : std::vector<Face>{};
    };
    pose->yaw = [&] { return body_yaw; };
    int embeds = 0;
    Vision v{finder, pose, [&](const img::RGB&) {
               ++embeds;
               return testing::Embedding(0);
             }};
    Coverage c(testing::kT0, {});
    int64_t t = testing::kT0;
    const CoverageStatus* s = nullptr;
    int frames = 0;
    for (; frames < 400; ++frames) {
      const std::string_view cue = c.Cue();
      if (cue == "done") break;
      face_yaw = 0, body_yaw = 0;
      if (cue == "turn_slowly") {
        face_yaw.reset();
        // The body views: the side, then the back.
        body_yaw = c.Current() == "body_side" || c.Current() == "skeleton_side" ? 90 : 180;
      } else if (cue == "turn_head_left") {
        face_yaw = 30;
      } else if (cue == "turn_head_right") {
        face_yaw = -30;
      }
      // The person stands still; someone small walks by in the back.
      Shot shot = SceneShot({Someone({220, 20, 380, 350}, 1), Someone({10 + float(frames % 40), 200, 40, 260}, 2)}, hd);
      shot.at_ms = t += 250;
      const auto seen = v.People(shot);
      const PickResult pick = c.Pick(seen, shot.at_ms);
      const auto [want_face, want_pose] = c.Need();
      s = &c.Observe(v.ObserveFor(seen, shot, pick.index, pick.probing, want_face, want_pose));
    }
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(c.Cue(), "done") << hd;
    EXPECT_EQ(c.Status(t).state, "done") << hd;
    EXPECT_LT(frames, 200) << hd;
    EXPECT_GT(embeds, 0);
    const auto caps = c.Captures();
    EXPECT_EQ(caps.size(), 20u) << hd;
    for (const Capture& k : caps) {
      ASSERT_NE(k.image, nullptr) << k.bucket;
      EXPECT_EQ((*k.image)[0], 0xFF);
    }
  }
}

}  // namespace
}  // namespace tavrel::guided

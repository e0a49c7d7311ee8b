#include "vision/guided/target.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vision/guided/coverage.h"
#include "vision/guided/coverage_testing.h"

namespace tavrel::guided {
namespace {

using namespace testing;

}  // namespace

void PrintTo(const PickResult& r, std::ostream* os) {
  *os << "{" << r.index << ", " << r.track << ", " << r.probing << "}";
}
void PrintTo(const TargetChange& r, std::ostream* os) { *os << "{" << r.restarted << ", " << r.ok << "}"; }

namespace {

TEST(ColourBinTest, HandComputedBins) {
  struct Row {
    uint8_t r, g, b;
    int bin;
  };
  const Row rows[] = {
      {0, 0, 0, 0},        // black
      {63, 63, 63, 0},     // v 0.247: the darkest grey
      {64, 64, 64, 1},     // v 0.251
      {128, 128, 128, 2},  // v 0.502
      {255, 255, 255, 3},  // 4 v = 4, at most 3
      {255, 0, 0, 5},      // hue 0, saturated
      {255, 204, 204, 4},  // s = 51 / 255 = 0.2 exactly: chromatic, pale
      {255, 205, 205, 3},  // s just below 0.2: a grey of value 1
      {38, 0, 0, 0},       // v 0.149: too dark for a hue
      {39, 0, 0, 5},       // v 0.153
      {255, 255, 0, 7},    // r and g the max: the red formula, h 1
      {0, 255, 0, 9},      // h 2 -> 2.67 -> hue bin 2
      {0, 255, 255, 13},   // h 3 -> hue bin 4
      {0, 0, 255, 15},     // h 4 -> 5.33 -> hue bin 5
      {255, 0, 128, 19},   // h -0.502 + 6 -> 7.33 -> hue bin 7
      {255, 128, 0, 5},    // h 0.502 -> 0.67 -> hue bin 0
      {100, 50, 50, 5},    // s 0.5 exactly: saturated
      {100, 51, 51, 4},    // s 0.49
  };
  for (const Row& r : rows)
    EXPECT_EQ(ColourBin(r.r, r.g, r.b), r.bin) << int(r.r) << "," << int(r.g) << "," << int(r.b);
}

// A 40 x 100 picture in horizontal stripes: rows below 38 red, below 55
// green, the rest mid-grey; and the left 6 columns white.
img::RGB Stripes() {
  img::RGB pic = img::RGB::Black(40, 100);
  auto px = pic.mutable_pix();
  for (int64_t y = 0; y < 100; ++y) {
    for (int64_t x = 0; x < 40; ++x) {
      uint8_t* p = &px[size_t((y * 40 + x) * 3)];
      const uint8_t c[3] = {uint8_t(y < 38   ? 255
                                    : y < 55 ? 0
                                             : 128),
                            uint8_t(y < 38   ? 0
                                    : y < 55 ? 255
                                             : 128),
                            uint8_t(y < 55 ? 0 : 128)};
      const bool white = x < 6;
      for (int k = 0; k < 3; ++k) p[k] = white ? 255 : c[k];
    }
  }
  return pic;
}

Signature Sig(std::initializer_list<std::pair<size_t, float>> torso,
              std::initializer_list<std::pair<size_t, float>> legs) {
  Signature s;
  for (auto [i, v] : torso) s.torso[i] = v;
  for (auto [i, v] : legs) s.legs[i] = v;
  return s;
}

TEST(SignatureOfTest, HandComputedHistograms) {
  const img::RGB pic = Stripes();
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Row {
    const char* name;
    img::Rect box;
    std::optional<Signature> want;
  };
  const Row rows[] = {
      // Columns 8..31, torso rows 20..54 (24 x 35 = 840 px: step 2, rows
      // 20, 22 .. 54: 9 red and 9 green), legs rows 55..94 (grey).
      {"whole", {0, 0, 40, 100}, Sig({{5, 0.5f}, {9, 0.5f}}, {{2, 1}})},
      // Centre 0: columns 0..11, 6 of them white (bin 3); 12 x 35 px, step 1.
      {"half outside",
       {-20, 0, 20, 100},
       Sig({{3, 0.5f}, {5, 18.f / 35 * 0.5f}, {9, 17.f / 35 * 0.5f}}, {{3, 0.5f}, {2, 0.5f}})},
      // Legs below the picture: the torso alone (rows 70..99 grey).
      {"legs outside", {10, 50, 30, 150}, Sig({{2, 1}}, {})},
      {"smallest", {10, 60, 16, 76}, Sig({{2, 1}}, {{2, 1}})},
      {"too narrow", {10, 60, 15.9f, 76}, std::nullopt},
      {"too short", {10, 60, 16, 75.9f}, std::nullopt},
      {"outside", {100, 0, 140, 100}, std::nullopt},
      {"inverted", {40, 100, 0, 0}, std::nullopt},
      {"nan", {nan, 0, 40, 100}, std::nullopt},
      {"infinite", {-inf, -inf, inf, inf}, std::nullopt},
  };
  for (const Row& r : rows) {
    const std::optional<Signature> got = SignatureOf(pic, r.box);
    ASSERT_EQ(got.has_value(), r.want.has_value()) << r.name;
    if (!got) continue;
    for (size_t i = 0; i < kColourBins; ++i) {
      EXPECT_NEAR(got->torso[i], r.want->torso[i], 1e-6) << r.name << " torso " << i;
      EXPECT_NEAR(got->legs[i], r.want->legs[i], 1e-6) << r.name << " legs " << i;
    }
  }
  EXPECT_FALSE(SignatureOf(img::RGB{}, {0, 0, 40, 100}));
  // Huge finite boxes are clipped, never overflow.
  EXPECT_TRUE(SignatureOf(pic, {-1e30f, -1e30f, 1e30f, 1e30f}));
}

TEST(SignatureOfTest, SamplesAtMostAbout800PixelsABand) {
  // Red, with every 36th column from 333 on blue.
  img::RGB pic = img::RGB::Black(1000, 4000);
  auto px = pic.mutable_pix();
  for (int64_t y = 0; y < 4000; ++y) {
    for (int64_t x = 0; x < 1000; ++x) {
      uint8_t* p = &px[size_t((y * 1000 + x) * 3)];
      p[0] = 255;
      if (x >= 333 && (x - 333) % 36 == 0) p[0] = 0, p[2] = 255;
    }
  }
  // The torso band: columns 333.3..1333.3 clipped to 333..999 (667), rows
  // 571..1570 (1000): 667,000 px, step 29 (793 samples; 28 would give 851).
  // The 23 sampled columns 333 + 29 a meet a blue one only at a = 0.
  const auto sig = SignatureOf(pic, {0, 0, 1666.6667f, 2857.1428f});
  ASSERT_TRUE(sig);
  EXPECT_NEAR(sig->torso[15], 1.0f / 23, 1e-6);
  EXPECT_NEAR(sig->torso[5], 22.0f / 23, 1e-6);
}

TEST(SignatureSimilarityTest, BhattacharyyaPerBandAveraged) {
  const Signature red = Sig({{5, 1}}, {{5, 1}}), blue = Sig({{15, 1}}, {{15, 1}});
  EXPECT_FLOAT_EQ(SignatureSimilarity(red, red), 1);
  EXPECT_FLOAT_EQ(SignatureSimilarity(red, blue), 0);
  EXPECT_FLOAT_EQ(SignatureSimilarity(red, Sig({{5, 1}}, {{15, 1}})), 0.5f);
  EXPECT_NEAR(SignatureSimilarity(Sig({{5, 0.5f}, {9, 0.5f}}, {{5, 1}}), red), (std::sqrt(0.5) + 1) / 2, 1e-6);
  EXPECT_FLOAT_EQ(SignatureSimilarity(red, Signature{}), 0);
}

// --- the follower -----------------------------------------------------

std::shared_ptr<const Signature> Shared(const Signature& s) { return std::make_shared<const Signature>(s); }

const Signature kRed = Sig({{5, 1}}, {{0, 1}});
// Similar to kRed by 0.85 and 0.8: the torso equal, the legs 0.7 and 0.6.
const Signature kNear85 = Sig({{5, 1}}, {{0, 0.49f}, {1, 0.51f}});
const Signature kNear80 = Sig({{5, 1}}, {{0, 0.36f}, {1, 0.64f}});
const Signature kNear79 = Sig({{5, 1}}, {{0, 0.3364f}, {1, 0.6636f}});
const Signature kBlue = Sig({{15, 1}}, {{15, 1}});

Seen P(uint64_t track, img::Rect box, std::optional<Signature> sig = std::nullopt, std::string person = "") {
  Seen s;
  s.track_id = track;
  s.box = box;
  s.score = 0.9f;
  if (sig) s.sig = Shared(*sig);
  s.person_id = std::move(person);
  return s;
}

// Boxes of the frame (fractions): a tall person left and right, a small one.
constexpr img::Rect kLeft{0.1f, 0.1f, 0.3f, 0.9f}, kRight{0.6f, 0.1f, 0.8f, 0.9f};

std::vector<Seen> List(std::vector<Seen> v) {
  for (size_t i = 0; i < v.size(); ++i) v[i].det = int(i);
  return v;
}

// Nobody measured, with the list of people in view.
FrameObs Unmeasured(int64_t at, const std::vector<Seen>& seen) {
  FrameObs o;
  o.at_ms = at;
  o.seen = seen;
  return o;
}

TEST(PickTest, TwoEqualPeopleAskTheUserToChooseFromTheSecondFrame) {
  Coverage c(kT0, {});
  const auto seen = List({P(1, kLeft), P(2, kRight)});
  EXPECT_EQ(c.Pick(seen, kT0 + 200), PickResult{});
  c.Observe(Unmeasured(kT0 + 200, seen));
  EXPECT_EQ(c.Pick(seen, kT0 + 400), PickResult{});
  const CoverageStatus& s = c.Observe(Unmeasured(kT0 + 400, seen));
  EXPECT_EQ(s.reason, "choose_person");
  EXPECT_EQ(s.state, "choose_person");
  EXPECT_EQ(s.target, "");
}

TEST(PickTest, AutomaticPickOfTheTallest) {
  struct Row {
    const char* name;
    float rival_share;  // the second person's height over the tallest's
    uint64_t track = 1;
    std::string person;
    CoverageConfig cfg{};
    PickResult want;
  };
  const Row rows[] = {
      {"a rival 0.39 as tall does not stop it", 0.39f, 1, "", {}, {0, 1, false}},
      {"0.4 as tall does", 0.4f, 1, "", {}, {}},
      {"untracked", 0.2f, 0, "", {}, {}},
      {"someone known, nobody named", 0.2f, 1, "per_b", {}, {}},
      {"someone known with a profile", 0.2f, 1, "per_b", {.profile = {Unit(0)}}, {0, 1, false}},
      {"another known person", 0.2f, 1, "per_b", {.person_id = "per_a"}, {}},
      {"the named person", 0.2f, 1, "per_a", {.person_id = "per_a"}, {0, 1, false}},
  };
  for (const Row& r : rows) {
    Coverage c(kT0, r.cfg);
    const float h = 0.8f * r.rival_share;
    const auto seen = List({P(r.track, kLeft, std::nullopt, r.person), P(2, {0.6f, 0.1f, 0.8f, 0.1f + h})});
    EXPECT_EQ(c.Pick(seen, kT0 + 200), r.want) << r.name;
    EXPECT_EQ(c.Status(kT0 + 200).target, r.want.index >= 0 ? "auto" : "") << r.name;
  }
  // The named person is taken among equals when recognised alone; two who
  // carry the name leave the choice to the user.
  Coverage named(kT0, {.person_id = "per_a"});
  EXPECT_EQ(named.Pick(List({P(1, kLeft), P(2, kRight, std::nullopt, "per_a")}), kT0 + 200), (PickResult{1, 2, false}));
  Coverage twice(kT0, {.person_id = "per_a"});
  EXPECT_EQ(twice.Pick(List({P(1, kLeft, std::nullopt, "per_a"), P(2, kRight, std::nullopt, "per_a")}), kT0 + 200),
            PickResult{});
}

// A session following track 1 (kLeft, red clothes) from kT0 on; frames
// every 200 ms.
struct Followed1 {
  Coverage c;
  int64_t t = kT0;
  explicit Followed1(CoverageConfig cfg = {}, int frames = 6) : c(kT0, Followed(std::move(cfg))) {
    for (int i = 0; i < frames; ++i) EXPECT_EQ(c.Pick(List({P(1, kLeft, kRed)}), t += 200).track, 1u);
  }
  PickResult Next(std::vector<Seen> seen, int64_t dt = 200) { return c.Pick(List(std::move(seen)), t += dt); }
};

TEST(PickTest, RefindsAnUntrackedBoxWhereThePersonWas) {
  Followed1 f;
  // Within 1 s, IoU at least 0.5: the same person, untracked.
  EXPECT_EQ(f.Next({P(3, kRight), P(0, {0.1f, 0.12f, 0.3f, 0.92f})}, 900), (PickResult{1, 0, false}));
  EXPECT_EQ(f.c.Status(f.t).target, "chosen");
  // Too far from the last box, or too late.
  EXPECT_EQ(f.Next({P(3, kRight), P(0, {0.2f, 0.1f, 0.4f, 0.9f})}), PickResult{});
  EXPECT_EQ(f.c.Status(f.t).target, "searching");
  Followed1 late;
  EXPECT_EQ(late.Next({P(3, kRight), P(0, kLeft)}, 1100), PickResult{});
}

TEST(PickTest, RefindsByRecognition) {
  Followed1 f({.person_id = "per_a"});
  EXPECT_EQ(f.Next({P(3, kRight), P(5, kLeft, std::nullopt, "per_a")}, 5000), (PickResult{1, 5, false}));
  EXPECT_EQ(f.c.Refound().recognised, 1);
  EXPECT_EQ(f.Next({P(3, kRight), P(5, kLeft, std::nullopt, "per_a")}), (PickResult{1, 5, false}));
  EXPECT_EQ(f.c.Refound().recognised, 1);
  // Two carrying the name: ambiguous, and without a face reference nothing
  // is probed.
  Followed1 two({.person_id = "per_a"});
  EXPECT_EQ(two.Next({P(6, kRight, std::nullopt, "per_a"), P(5, kLeft, std::nullopt, "per_a")}), PickResult{});
  EXPECT_EQ(two.c.Refound().recognised, 0);
}

TEST(PickTest, RefindsByAppearanceOnlyWithAClearLead) {
  struct Row {
    const char* name;
    std::vector<Seen> seen;
    int64_t dt;
    PickResult want;
    int appearance;
  };
  const Row rows[] = {
      {"0.85 alone, plausible", {P(7, kLeft, kNear85), P(8, kRight, kBlue)}, 400, {0, 7, false}, 1},
      // 0.85 vs 0.8: no lead; the profile is a face reference: a probe.
      {"0.85 vs 0.8", {P(8, kRight, kNear80), P(7, kLeft, kNear85)}, 400, {1, 7, true}, 0},
      // The best is far smaller than the person was: not plausible with others in view...
      {"implausible",
       {P(7, {0.1f, 0.5f, 0.3f, 0.8f}, kRed), P(8, {0.6f, 0.5f, 0.62f, 0.6f}, kBlue)},
       200,
       {0, 7, true},
       0},
      // ... but the only person in view is taken.
      {"implausible alone", {P(7, {0.1f, 0.5f, 0.3f, 0.8f}, kRed)}, 200, {0, 7, false}, 1},
      {"too long missing", {P(7, kLeft, kRed), P(8, {0.1f, 0.5f, 0.12f, 0.6f}, kBlue)}, 3500, {0, 7, true}, 0},
  };
  for (const Row& r : rows) {
    Followed1 f({.profile = {Unit(0)}});
    EXPECT_EQ(f.Next(r.seen, r.dt), r.want) << r.name;
    EXPECT_EQ(f.c.Refound().appearance, r.appearance) << r.name;
  }
}

TEST(PickTest, ProbesTheCandidateCheckedLongestAgoFirst) {
  Followed1 f({.profile = {Unit(0)}});
  const std::vector<Seen> seen = {P(8, kRight, kNear80), P(7, kLeft, kNear85)};
  EXPECT_EQ(f.Next(seen), (PickResult{1, 7, true}));
  EXPECT_EQ(f.Next(seen), (PickResult{0, 8, true}));
  EXPECT_EQ(f.Next(seen), (PickResult{1, 7, true}));
  // Without a face reference there is no probe.
  Followed1 none;
  EXPECT_EQ(none.Next(seen), PickResult{});
}

// A probed person's face at the given similarity to the profile.
FrameObs Probed(int64_t at, uint64_t track, float sim, const std::vector<Seen>& seen) {
  FrameObs o = Person(at, Face(0, 50, std::vector<float>{sim, std::sqrt(1 - sim * sim)}));
  o.track_id = track;
  o.probe = true;
  o.target = false;
  o.det = 1;
  o.seen = seen;
  return o;
}

TEST(PickTest, FaceProbeAdoptsRefusesOrNeither) {
  struct Row {
    float sim;
    PickResult next;  // the pick after the probe
    int face;
  };
  // FaceMatch 0.28, OutlierMin 0.15 (the defaults).
  const Row rows[] = {
      {0.3f, {1, 7, false}, 1},  // adopted: followed by its track from then on
      {0.2f, {0, 8, true}, 0},   // neither: the other is probed next, then 7 again
      {0.1f, {0, 8, true}, 0},   // refused: only 8 is probed from now on
  };
  for (const Row& r : rows) {
    Followed1 f({.profile = {{1, 0}}});
    const auto seen = List({P(8, kRight, kNear79), P(7, kLeft, kNear85)});
    ASSERT_EQ(f.Next(seen), (PickResult{1, 7, true}));
    const CoverageStatus& s = f.c.Observe(Probed(f.t, 7, r.sim, seen));
    EXPECT_EQ(s.took, "") << r.sim;  // a probe frame never collects
    EXPECT_EQ(f.Next(seen), r.next) << r.sim;
    EXPECT_EQ(f.c.Refound().face, r.face) << r.sim;
    if (r.sim == 0.2f) {
      EXPECT_EQ(f.Next(seen), (PickResult{1, 7, true}));
    }
    if (r.sim == 0.1f) {
      EXPECT_EQ(f.Next(seen), (PickResult{0, 8, true}));
    }
  }
}

TEST(PickTest, FaceProbeWithoutAUsableFaceChangesNothing) {
  Followed1 f({.profile = {{1, 0}}});
  const auto seen = List({P(8, kRight, kNear80), P(7, kLeft, kNear85)});
  ASSERT_EQ(f.Next(seen), (PickResult{1, 7, true}));
  FrameObs small = Probed(f.t, 7, 0.9f, seen);
  small.face->eye_distance = 13;
  FrameObs failing = Probed(f.t, 7, 0.9f, seen);
  failing.face->embed = []() -> std::vector<float> { throw std::runtime_error("embedder failed"); };
  FrameObs untracked = Probed(f.t, 0, 0.9f, seen);
  for (const FrameObs* o : {&small, &failing, &untracked}) {
    EXPECT_EQ(f.c.Observe(*o).target, "searching");
    EXPECT_EQ(f.c.Refound().face, 0);
  }
}

// The profile was the only face reference and the user trusted the person
// between the pick and the probe's frame: with nothing to compare, the
// probe refuses nobody.
TEST(PickTest, AProbeWithNoReferenceLeftRefusesNobody) {
  Followed1 f({.profile = {{1, 0}}});
  ASSERT_EQ(f.Next({P(8, kRight, kNear79), P(7, kLeft, kNear85)}), (PickResult{1, 7, true}));
  f.c.Trust();
  f.c.Observe(Probed(f.t, 7, 0.0f, List({P(8, kRight, kNear79), P(7, kLeft, kNear85)})));
  // Alone, 7 is re-found by its clothes: it was not refused.
  EXPECT_EQ(f.Next({P(7, kLeft, kNear85)}), (PickResult{0, 7, false}));
}

TEST(PickTest, ATrackerSwapAfterAContactIsNoticed) {
  Followed1 f;
  // Track 2 (blue) overlaps the followed person: a contact, the model kept.
  EXPECT_EQ(f.Next({P(1, kLeft, kRed), P(2, {0.25f, 0.1f, 0.45f, 0.9f}, kBlue)}).track, 1u);
  // They part, and track 1 now wears blue and track 2 red: two frames of
  // doubt skip the frame, the third is a swap, and the red one is re-found
  // by appearance.
  const auto parted = [] { return std::vector<Seen>{P(1, kLeft, kBlue), P(2, {0.55f, 0.1f, 0.75f, 0.9f}, kRed)}; };
  EXPECT_EQ(f.Next(parted()), PickResult{});
  EXPECT_EQ(f.c.Status(f.t).target, "searching");
  EXPECT_EQ(f.Next(parted()), PickResult{});
  EXPECT_EQ(f.Next(parted()), (PickResult{1, 2, false}));
  EXPECT_EQ(f.c.Refound().swap, 1);
  EXPECT_EQ(f.c.Refound().appearance, 1);
  // The old track is known not to be the person now.
  EXPECT_EQ(f.Next({P(1, kLeft, kRed)}, 200).index, -1);

  // Without a recent contact a change of colours is no swap.
  Followed1 calm;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(calm.Next({P(1, kLeft, kBlue)}, 700), (PickResult{0, 1, false}));
  EXPECT_EQ(calm.c.Refound().swap, 0);
}

TEST(SetTargetTest, ChoicesByAge) {
  Followed1 f({}, 1);
  f.Next({P(1, kLeft, kRed), P(2, kRight, kBlue)});
  const int64_t seen_at = f.t;
  EXPECT_EQ(f.c.SetTarget(0, seen_at), TargetChange{});
  EXPECT_EQ(f.c.SetTarget(9, seen_at), TargetChange{});                      // never in view
  EXPECT_EQ(f.c.SetTarget(2, seen_at + 4000), TargetChange{});               // last seen 4 s ago
  EXPECT_EQ(f.c.SetTarget(1, seen_at + 1000), (TargetChange{false, true}));  // the followed one
  EXPECT_EQ(f.c.Status(seen_at + 1000).target, "chosen");
}

TEST(SetTargetTest, SwitchingPeopleRestartsOnlyWhileThePickedOneIsInView) {
  // Captures of the automatically picked track 1.
  auto session = [] {
    auto c = std::make_unique<Coverage>(kT0, CoverageConfig{});
    int64_t t = kT0;
    for (int i = 0; i < 4; ++i) {
      const auto seen = List({P(1, kLeft, kRed), P(2, {0.6f, 0.6f, 0.7f, 0.9f}, kBlue)});
      EXPECT_EQ(c->Pick(seen, t += 500).track, 1u);
      FrameObs o = Person(t, Face(0), Body(0));
      o.seen = seen;
      c->Observe(o);
    }
    EXPECT_FALSE(c->Captures().empty());
    return std::pair{std::move(c), t};
  };
  {
    auto [c, t] = session();
    const auto caps = c->Captures().size();
    EXPECT_GT(caps, 0u);
    EXPECT_EQ(c->SetTarget(2, t + 100), (TargetChange{true, true}));
    EXPECT_TRUE(c->Captures().empty());
    EXPECT_EQ(c->Status(t + 100).elapsed_ms, 0);  // the time limit restarts
    // The old person is not re-found as the new one.
    EXPECT_EQ(c->Pick(List({P(1, kLeft, kRed)}), t + 300).index, -1);
  }
  {
    auto [c, t] = session();
    // Track 1 goes missing; the choice of 2 keeps what was gathered.
    EXPECT_EQ(c->Pick(List({P(2, {0.6f, 0.6f, 0.7f, 0.9f}, kBlue)}), t + 200).index, -1);
    const size_t caps = c->Captures().size();
    EXPECT_EQ(c->SetTarget(2, t + 300), (TargetChange{false, true}));
    EXPECT_EQ(c->Captures().size(), caps);
    EXPECT_EQ(c->Pick(List({P(2, {0.6f, 0.6f, 0.7f, 0.9f}, kBlue)}), t + 400), (PickResult{0, 2, false}));
    EXPECT_EQ(c->Status(t + 400).target, "chosen");
  }
}

TEST(SetTargetTest, ChoosingARefusedTrackTakesItBack) {
  Followed1 f({.profile = {{1, 0}}});
  const auto seen = List({P(7, kLeft, kNear79)});
  ASSERT_EQ(f.Next(seen, 5000), (PickResult{0, 7, true}));
  f.c.Observe(Probed(f.t, 7, 0.0f, seen));  // refused
  EXPECT_EQ(f.Next(seen), PickResult{});
  EXPECT_EQ(f.c.SetTarget(7, f.t), (TargetChange{false, true}));
  EXPECT_EQ(f.Next(seen), (PickResult{0, 7, false}));
}

TEST(TrackTablesTest, KeepTheNewestTracksOfATrackerThatNeverRepeats) {
  TrackSet set;
  TrackTimes times;
  for (uint64_t k = 1; k <= 2000; ++k) {
    set.Add(k);
    times.Set(k, int64_t(k));
  }
  EXPECT_EQ(set.v.size(), kMaxSeenTracks);
  EXPECT_EQ(times.v.size(), kMaxSeenTracks);
  EXPECT_FALSE(set.Has(1));
  EXPECT_TRUE(set.Has(2000));
  EXPECT_EQ(times.Find(1), nullptr);
  ASSERT_NE(times.Find(1990), nullptr);
  EXPECT_EQ(*times.Find(1990), 1990);
  set.Add(2000);
  EXPECT_EQ(set.v.size(), kMaxSeenTracks);
  set.Remove(2000);
  EXPECT_FALSE(set.Has(2000));
}

}  // namespace
}  // namespace tavrel::guided

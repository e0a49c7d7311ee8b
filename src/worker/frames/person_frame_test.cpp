#include "worker/frames/person_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "vision/models/catalog.h"
#include "vision/pose/estimator.h"
#include "vision/pose/pose_testing.h"
#include "vision/runtime/runtime_testing.h"
#include "worker/frames/person_frame_testing.h"

namespace tavrel::worker {
namespace {

using vision::pose::testing::Uniform;

TEST(BoxAtPathTest, SamplesBlendWithinThreeSecondsAndReachHalfThatAcrossGaps) {
  const NormBox a{0.1, 0.2, 0.1, 0.4}, b{0.3, 0.2, 0.2, 0.5}, c{0.7, 0.1, 0.1, 0.3};
  // 1 s between a and b, then 4 s to c: no blend across that gap.
  const std::vector<PathSample> path = {{10'000, a}, {11'000, b}, {15'000, c}};
  struct Case {
    int64_t ms;
    std::optional<NormBox> want;
  };
  const Case cases[] = {
      {10'000, a},
      {11'000, b},
      {15'000, c},
      {10'250, NormBox{0.15, 0.2, 0.125, 0.425}},
      {8'500, a},  // before the first: nearest within 1500 ms
      {8'499, std::nullopt},
      {12'500, b},  // in the gap: nearest within 1500 ms
      {12'501, std::nullopt},
      {13'000, std::nullopt},
      {13'500, c},
      {16'500, c},  // after the last
      {16'501, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.ms);
    const auto got = BoxAtPath(path, k.ms);
    ASSERT_EQ(got.has_value(), k.want.has_value());
    if (!got) continue;
    EXPECT_NEAR(got->x, k.want->x, 1e-12);
    EXPECT_NEAR(got->y, k.want->y, 1e-12);
    EXPECT_NEAR(got->w, k.want->w, 1e-12);
    EXPECT_NEAR(got->h, k.want->h, 1e-12);
  }
  // Exactly on a sample the box is that sample's, bit for bit.
  EXPECT_EQ(*BoxAtPath(path, 11'000), b);
  // 3000 ms apart still blends; 3001 ms apart does not.
  EXPECT_NEAR(BoxAtPath(std::vector<PathSample>{{0, a}, {3000, b}}, 1500)->x, 0.2, 1e-12);
  EXPECT_EQ(BoxAtPath(std::vector<PathSample>{{0, a}, {3001, b}}, 1501), b);  // nearest, 1500 ms
  EXPECT_FALSE(BoxAtPath(std::vector<PathSample>{{0, a}, {3002, b}}, 1501));
  EXPECT_FALSE(BoxAtPath({}, 0));
  // Stored times far apart never overflow.
  const int64_t big = std::numeric_limits<int64_t>::max(), small = std::numeric_limits<int64_t>::min();
  EXPECT_FALSE(BoxAtPath(std::vector<PathSample>{{small, a}, {big, b}}, 0));
}

TEST(PxBoxTest, FractionsTimesTheSidesInSinglePrecision) {
  const img::Rect r = PxBox({0.25, 0.5, 0.5, 0.25}, 1280, 720);
  EXPECT_EQ(r, (img::Rect{320, 360, 960, 540}));
  // x + w is summed in floats before the scaling: 0.1f + 0.2f, not 0.3.
  EXPECT_EQ(PxBox({0.1, 0, 0.2, 0}, 1000, 1).x1, (0.1f + 0.2f) * 1000.0f);
}

TEST(SharpnessTest, VarianceOfTheLaplacianOverEverySecondPoint) {
  // One white pixel on black. Sample points are x, y in 1, 3, 5, 7, 9 for a
  // box of 0..12: 25 points.
  auto dot = [](int64_t x, int64_t y) {
    img::RGB pic = Uniform(12, 12, 0, 0, 0);
    auto pix = pic.mutable_pix();
    for (int i = 0; i < 3; ++i) pix[size_t(3 * (y * 12 + x) + i)] = 255;
    return pic;
  };
  // On a sample point: L = 4 * 255 there, 0 elsewhere.
  const double l = 4 * 255.0;
  EXPECT_NEAR(Sharpness(dot(5, 5), 0, 0, 12, 12), l * l / 25 - (l / 25) * (l / 25), 1e-6);
  // Between two sample points: L = -255 at both.
  EXPECT_NEAR(Sharpness(dot(4, 5), 0, 0, 12, 12), 2 * 255.0 * 255 / 25 - (510.0 / 25) * (510.0 / 25), 1e-6);
  // Flat, outside the picture, and boxes that are not numbers: 0.
  EXPECT_EQ(Sharpness(Uniform(12, 12, 90, 90, 90), 0, 0, 12, 12), 0);
  EXPECT_EQ(Sharpness(dot(5, 5), 20, 20, 40, 40), 0);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(Sharpness(dot(5, 5), nan, nan, nan, nan), 0);
  EXPECT_NEAR(Sharpness(dot(5, 5), -inf, -inf, inf, inf), l * l / 25 - (l / 25) * (l / 25), 1e-6);
}

// Sharpness is the plain sum below, bit for bit, for boxes of every shape
// and place on pictures of noise: the same lumas in the same order.
TEST(SharpnessTest, EqualsThePlainSumBitForBit) {
  const auto plain = [](const img::RGB& pic, float x0, float y0, float x1, float y1) {
    const auto whole = [](float v, int64_t limit) -> int64_t {
      if (!(v > 0)) return 0;
      return v >= float(limit) ? limit : int64_t(v);
    };
    const auto luma = [&](int64_t x, int64_t y) {
      const uint8_t* p = &pic.pix()[size_t(3 * (y * pic.w() + x))];
      return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
    };
    double sum = 0, sum2 = 0;
    int64_t n = 0;
    for (int64_t y = whole(y0, pic.h()) + 1; y < whole(y1, pic.h()) - 1; y += 2) {
      for (int64_t x = whole(x0, pic.w()) + 1; x < whole(x1, pic.w()) - 1; x += 2) {
        const double l = 4 * luma(x, y) - luma(x - 1, y) - luma(x + 1, y) - luma(x, y - 1) - luma(x, y + 1);
        sum += l;
        sum2 += l * l;
        ++n;
      }
    }
    if (n == 0) return 0.0;
    const double mean = sum / double(n);
    return sum2 / double(n) - mean * mean;
  };
  std::mt19937 rng(7);
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  for (const auto& [w, h] : {std::pair{37, 23}, std::pair{64, 48}, std::pair{3, 5}}) {
    img::RGB pic = Uniform(w, h, 0, 0, 0);
    for (uint8_t& v : pic.mutable_pix()) v = uint8_t(rng());
    std::uniform_real_distribution<float> at(-5, float(std::max(w, h)) + 5);
    std::vector<img::Rect> boxes = {
        {0, 0, float(w), float(h)}, {-inf, -inf, inf, inf},    {nan, 0, 9, 9}, {0, 0, 3, 3}, {0, 0, 4, 4},
        {1.5f, 2.5f, 4.5f, 7.9f},   {float(w), 0, 0, float(h)}};
    for (int i = 0; i < 400; ++i) boxes.push_back({at(rng), at(rng), at(rng), at(rng)});
    for (const img::Rect& b : boxes) {
      const double got = Sharpness(pic, b.x0, b.y0, b.x1, b.y1), want = plain(pic, b.x0, b.y0, b.x1, b.y1);
      EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0)
          << w << "x" << h << " " << b.x0 << "," << b.y0 << "," << b.x1 << "," << b.y1 << ": " << got << " " << want;
    }
  }
}

struct Reading {
  int pose_calls = 0;
  std::vector<bool> learn;
  std::string did;
  ViewReading view{"level", 12.5f, 20};
  double knee_bend = 0;
  bool pose_fails = false;
  bool has_face = true;
};

PersonRead Read(Reading& r, const img::RGB& pic, img::Rect box, std::vector<img::Rect> others = {},
                bool with_pose = true) {
  PoseEstimate pose;
  if (with_pose) {
    pose = [&r](const img::RGB&, const img::Rect& b) {
      ++r.pose_calls;
      if (r.pose_fails) throw Error("pose: no model run");
      return testing::Figure(b, r.knee_bend);
    };
  }
  ObserveView observe = [&r](std::string_view did, const view::Estimate&, bool learn, float, float) {
    r.did = std::string(did);
    r.learn.push_back(learn);
    return r.view;
  };
  return ReadPerson(pose, observe, "cam1", r.has_face, pic, 5000, false, box, others);
}

TEST(ReadPersonTest, ReasonsAtEachBoundary) {
  const img::RGB grey = Uniform(1280, 720, 128, 128, 128);
  struct Case {
    const char* name;
    img::Rect box;
    std::vector<img::Rect> others;
    const char* no_cand;  // non-empty: no candidate, this reason
    const char* reason;
    bool body;
  };
  const img::Rect ok{400, 200, 500, 500};
  const Case cases[] = {
      {"47 px high", {400, 200, 500, 247}, {}, "too_small", "", false},
      {"7 px wide", {400, 200, 407, 500}, {}, "too_small", "", false},
      {"48 px high", {400, 200, 500, 248}, {}, "", "too_small", false},
      {"127 px high", {400, 200, 500, 327}, {}, "", "too_small", false},
      {"128 px high", {400, 200, 500, 328}, {}, "", "", true},
      {"top row 1", {400, 1, 500, 300}, {}, "", "cropped_body", false},
      {"top row 1.5", {400, 1.5f, 500, 300}, {}, "", "", true},
      {"reaching row H-1", {400, 400, 500, 719}, {}, "", "cropped_body", false},
      {"short of row H-1", {400, 400, 500, 718.5f}, {}, "", "", true},
      {"30 % covered", ok, {{470, 0, 900, 700}}, "", "", true},
      {"31 % covered", ok, {{469, 0, 900, 700}}, "", "other_person_close", false},
      {"inverted", {500, 500, 400, 200}, {}, "too_small", "", false},
      {"outside the picture", {2000, 200, 2100, 500}, {}, "too_small", "", false},
      {"not a number", {std::nanf(""), 200, 500, 500}, {}, "unreadable", "", false},
      {"infinite", {400, 200, 500, std::numeric_limits<float>::infinity()}, {}, "unreadable", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reading r;
    const PersonRead got = Read(r, grey, c.box, c.others);
    if (*c.no_cand) {
      EXPECT_FALSE(got.cand);
      EXPECT_EQ(got.reason, c.no_cand);
      continue;
    }
    ASSERT_TRUE(got.cand) << got.reason;
    EXPECT_EQ(got.cand->m.reason, c.reason);
    EXPECT_EQ(got.cand->clean, std::string(c.reason).empty());
    EXPECT_EQ(!got.cand->m.has.empty() && got.cand->m.has[0] == "body", c.body);
    // Nobody reads the pose of someone standing that close to another.
    EXPECT_EQ(r.pose_calls, std::string(c.reason) == "other_person_close" ? 0 : 1);
    // The view is read for every candidate, learning only from clean ones.
    ASSERT_EQ(r.learn.size(), 1u);
    EXPECT_EQ(r.learn[0], std::string(c.reason).empty());
  }
}

TEST(ReadPersonTest, DarkAndNotUprightAtTheirBoundaries) {
  const img::Rect box{400, 200, 500, 500};
  for (const auto& [grey, reason] : {std::pair<uint8_t, const char*>{34, "too_dark"}, {35, ""}}) {
    Reading r;
    const auto got = Read(r, Uniform(1280, 720, grey, grey, grey), box);
    ASSERT_TRUE(got.cand);
    EXPECT_EQ(got.cand->m.reason, reason) << int(grey);
    EXPECT_FLOAT_EQ(got.cand->m.luma, float(grey));
  }
  const img::RGB grey = Uniform(1280, 720, 128, 128, 128);
  // A crouching figure: legs seen, not upright; only a steep scene excuses it.
  for (const auto& [scene, reason] : {std::pair<float, const char*>{54.9f, "not_upright"}, {55, ""}}) {
    Reading r;
    r.knee_bend = 100;
    r.view.scene = scene;
    const auto got = Read(r, grey, box);
    ASSERT_TRUE(got.cand);
    ASSERT_TRUE(got.cand->m.read.legs);
    ASSERT_FALSE(got.cand->m.read.upright);
    EXPECT_EQ(got.cand->m.reason, reason) << scene;
    // Not upright still serves as a body.
    EXPECT_EQ(got.cand->m.has.at(0), "body");
  }
}

TEST(ReadPersonTest, ACleanReadFillsTheCandidate) {
  const img::RGB grey = Uniform(1280, 720, 128, 128, 128);
  Reading r;
  // The box reaches past the left edge: the crop is clamped to the picture.
  const img::Rect box{-10, 200, 90, 500};
  const auto got = Read(r, grey, box);
  ASSERT_TRUE(got.cand);
  const FrameCand& c = *got.cand;
  EXPECT_TRUE(c.clean);
  EXPECT_EQ(c.ts, 5000);
  EXPECT_EQ(r.did, "cam1");
  EXPECT_FLOAT_EQ(c.px, 40.0f / 1280);
  EXPECT_FLOAT_EQ(c.py, 350.0f / 720);
  // Margins of 15 %: left max(0, -25) = 0, top 155, right 105, bottom 545.
  EXPECT_EQ(c.m.crop, (std::array<float, 4>{0, 155, 105, 545}));
  EXPECT_EQ(c.m.box, (std::array<float, 4>{-10, 200, 90, 500}));
  EXPECT_EQ(c.m.w, 105);
  EXPECT_EQ(c.m.h, 390);
  EXPECT_EQ(c.m.frame_w, 1280);
  EXPECT_EQ(c.m.frame_h, 720);
  EXPECT_FALSE(c.m.snapshot);
  EXPECT_EQ(c.m.view, "level");
  EXPECT_FLOAT_EQ(c.m.elev, 12.5f);
  EXPECT_EQ(c.m.facing, "front");
  EXPECT_EQ(c.m.kp.size(), 17u);
  EXPECT_EQ(c.m.has, (std::vector<std::string>{"body", "skeleton"}));
  EXPECT_GT(c.pose, 0.5);
  EXPECT_EQ(c.sharp, 0);  // a flat picture
  ASSERT_GT(c.jpeg.size(), 2u);
  EXPECT_EQ(c.jpeg[0], 0xFF);
  EXPECT_EQ(c.jpeg[1], 0xD8);

  // A failed estimate leaves the pose out: a body, no skeleton.
  Reading fails;
  fails.pose_fails = true;
  const auto no_pose = Read(fails, grey, box);
  ASSERT_TRUE(no_pose.cand);
  EXPECT_TRUE(no_pose.cand->m.kp.empty());
  EXPECT_EQ(no_pose.cand->pose, 0);
  EXPECT_EQ(no_pose.cand->m.has, std::vector<std::string>{"body"});
  // No estimator at all: the same.
  Reading none;
  const auto without = Read(none, grey, box, {}, false);
  ASSERT_TRUE(without.cand);
  EXPECT_TRUE(without.cand->m.kp.empty());
  EXPECT_FALSE(without.cand->m.read.valid);
}

TEST(ReadPersonTest, NoFaceOnATallPersonMeansTheFaceIsHidden) {
  const img::RGB grey = Uniform(1280, 720, 128, 128, 128);
  struct Case {
    bool has_face;
    float h;  // 0.3 H = 216
    const char* facing;
  };
  for (const Case& c :
       {Case{true, 300, "front"}, Case{false, 300, "back"}, Case{false, 216, "back"}, Case{false, 215, "front"}}) {
    Reading r;
    r.has_face = c.has_face;
    const auto got = Read(r, grey, {400, 200, 500, 200 + c.h});
    ASSERT_TRUE(got.cand);
    EXPECT_EQ(got.cand->m.facing, c.facing) << c.has_face << " " << c.h;
  }
}

TEST(ReadPersonTest, TheRealEstimatorReadsTheCropWithinTheBox) {
  TAVREL_REQUIRE_ORT(lib);
  auto& rt = vision::runtime::Load(lib);
  const std::string dir =
      vision::runtime::testing::ModelDir(TAVREL_TESTKIT_DIR "/../vision/pose/testdata/make_models.py").string();
  auto est = vision::pose::New(rt, dir, "", "cpu", "");
  PoseEstimate pose = [&](const img::RGB& pic, const img::Rect& b) { return est->Estimate(pic, b); };
  const img::RGB pic = Uniform(1280, 720, 90, 120, 150);
  const img::Rect box{400, 200, 500, 500};
  const auto got = ReadPerson(pose, {}, "cam1", true, pic, 1, true, box, {});
  ASSERT_TRUE(got.cand) << got.reason;
  const FrameCand& c = *got.cand;
  // The estimator saw the crop and the box in crop pixels.
  const img::RGB crop = pic.Crop({385, 155, 515, 545});
  const auto want = est->Estimate(crop, {15, 45, 115, 345});
  ASSERT_EQ(c.m.kp.size(), 17u);
  for (size_t k = 0; k < 17; ++k) EXPECT_EQ(c.m.kp[k], want[k]) << k;
  double sum = 0;
  for (size_t k = 5; k < 17; ++k) sum += want[k].score;
  EXPECT_NEAR(c.pose, sum / 12, 1e-9);  // the test graph scores every body point 0.6 or more
  EXPECT_TRUE(c.m.snapshot);
  EXPECT_EQ(c.m.view, "");  // no view priors given
}

}  // namespace
}  // namespace tavrel::worker

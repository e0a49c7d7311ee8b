#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <numbers>
#include <thread>

#include "vision/img/jpeg_encode.h"
#include "vision/img/still_testing.h"
#include "vision/look/describer.h"
#include "vision/look/enrolled.h"
#include "vision/look/errors.h"
#include "vision/pose/estimator.h"
#include "vision/pose/pose_testing.h"
#include "vision/pose/skeleton_testing.h"
#include "vision/reid/embedder.h"
#include "vision/runtime/runtime_testing.h"
#include "vision/skeleton/carrier.h"
#include "vision/skeleton/skeleton_testing.h"

namespace tavrel::look {
namespace {

using vision::pose::testing::Figure;
using vision::pose::testing::Project;
using vision::pose::testing::Uniform;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(GrayTest, BlackIsGrayAndNothingVisitedIsNot) {
  const img::RGB black = Uniform(200, 200, 0, 0, 0);
  EXPECT_TRUE(Gray(black, {10, 10, 100, 150}));
  EXPECT_TRUE(Gray(Uniform(200, 200, 120, 121, 120), {10, 10, 100, 150}));
  EXPECT_FALSE(Gray(Uniform(200, 200, 200, 40, 40), {10, 10, 100, 150}));
  EXPECT_FALSE(Gray(black, {300, 300, 400, 400}));
  EXPECT_FALSE(Gray(black, {kNaN, kNaN, kNaN, kNaN}));
  EXPECT_TRUE(Gray(black, {-1e30f, -1e30f, 1e30f, 1e30f}));  // clipped, never cast out of range
}

TEST(DescribeTest, RefusesSmallBoxesBeforeAnyModel) {
  const Describer none;
  const img::RGB pic = Uniform(400, 400, 90, 20, 20);
  for (img::Rect box :
       {img::Rect{0, 0, 300, 47}, img::Rect{0, 0, 7, 100}, img::Rect{0, 0, kNaN, 100}, img::Rect{0, 0, 100, kNaN}}) {
    const Look l = none.Describe(pic, 42, box);
    EXPECT_EQ(l.error, &kErrTooSmall);
    EXPECT_EQ(l.sample.at_ns, 42);
    EXPECT_TRUE(std::isfinite(l.sample.box_h));  // the sample can always be written
    EXPECT_FALSE(l.sample.gray);
    EXPECT_TRUE(l.keypoints.empty());
  }
  const Look l = none.Describe(Uniform(400, 400, 0, 0, 0), 42, {0, 0, 8, 48});
  EXPECT_EQ(l.error, &kErrNoFeature);
  EXPECT_EQ(l.sample.box_h, 48);
  EXPECT_TRUE(l.sample.gray);  // filled even without a feature
}

TEST(DescribeTest, KeypointsNeedAPoseModel) {
  const Describer none;
  EXPECT_TRUE(vision::pose::testing::Throws(
      [&] {
        none.Keypoints(Uniform(10, 10, 0, 0, 0), {0, 0, 5, 5});
      },
      kErrNoPoseModel));
}

TEST(FacingOfLabelTest, Table) {
  EXPECT_EQ(FacingOfLabel("turn_side"), "side");
  EXPECT_EQ(FacingOfLabel("front"), "front");
  EXPECT_EQ(FacingOfLabel("look_back"), "back");
  EXPECT_EQ(FacingOfLabel("backside_up"), "");
  EXPECT_EQ(FacingOfLabel(""), "");
}

// A standing figure's keypoints relative to a box around it in a 1280 x 720
// frame, with the box in frame fractions.
struct Standing {
  skeleton::Box box{540.f / 1280, 40.f / 720, 740.f / 1280, 700.f / 720};
  std::vector<skeleton::Point> kps;
  explicit Standing(const Figure& f = {.elevation = 10}) {
    for (const auto& p : Project(f)) kps.push_back({(p.x - 540) / 200, (p.y - 40) / 660, p.score});
  }
};

skeleton::Record Record() {
  skeleton::Record r;
  r.view = "front";
  r.camera = "cam_9";
  r.frame = {1280, 720};
  r.box = Standing().box;
  r.keypoints = Standing().kps;
  r.infrared = true;
  r.view_angle = "level";
  r.elevation = 12.5f;
  r.scene_elevation = 14;
  return r;
}

// A side-on walk: 30 frames over 3 s, legs swinging at 1 Hz.
skeleton::Sequence Walk() {
  skeleton::Sequence s;
  s.fps = 10;
  s.frames.emplace();
  for (int i = 0; i < 30; ++i) {
    const double t = 0.1 * i + 0.025;
    Standing st({.yaw = 90, .stride = 25 * std::sin(2 * std::numbers::pi * t)});
    for (auto& p : st.kps) p.score = 0.9f;
    s.frames->push_back({int64_t(t * 1000), st.box, st.kps, std::nullopt});
  }
  return s;
}

base::Bytes Jpeg(int64_t w, int64_t h) { return *img::EncodeJpeg(Uniform(w, h, 60, 90, 160), 90); }

std::vector<uint8_t> WithRecord(const skeleton::Record& r) { return skeleton::Embed(Jpeg(64, 48), r); }

gallery::Sample GallerySample(const std::string& type, const std::string& label = "", const std::string& view = "") {
  gallery::Sample s;
  s.id = "smp_0123456789abcdef";
  s.type = type;
  s.created_at = 1'766'000'000;
  if (!label.empty() || !view.empty()) s.guided = gallery::GuidedLabel{"gse_1", 1, label, view};
  return s;
}

TEST(EnrolledTest, SkeletonSampleFromTheRecord) {
  const auto t = Enrolled("per_1", WithRecord(Record()), nullptr, GallerySample("skeleton", "turn_side"));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->id, "smp_0123456789abcdef");
  EXPECT_EQ(t->person, "per_1");
  EXPECT_EQ(t->camera, "cam_9");
  EXPECT_TRUE(t->enrolled);
  EXPECT_EQ(t->start_ns, 1'766'000'000'000'000'000);
  EXPECT_EQ(t->end_ns, t->start_ns);
  ASSERT_EQ(t->samples.size(), 1u);
  const xcam::Sample& s = t->samples[0];
  EXPECT_EQ(s.facing, "side");  // the label wins over the record's view
  EXPECT_EQ(s.shape.size(), 6u);
  EXPECT_EQ(s.shape[4], -1);  // side: no shoulder-to-hip width
  EXPECT_FLOAT_EQ(s.box_h, 660);
  EXPECT_TRUE(s.gray);
  EXPECT_EQ(s.view, "level");
  EXPECT_EQ(s.elev, 12.5f);
  EXPECT_EQ(s.scene, 14);
  EXPECT_NEAR(s.shoulder_torso, 0.75, 0.05);
  EXPECT_TRUE(t->gait.empty());

  // Without a label the record's view word is the facing.
  const auto own = Enrolled("per_1", WithRecord(Record()), nullptr, GallerySample("skeleton"));
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->samples[0].facing, "front");
  EXPECT_GT(own->samples[0].shape[4], 0);
}

TEST(EnrolledTest, SequenceOnlyRecordGivesAGait) {
  skeleton::Record r = Record();
  r.keypoints.reset();
  r.camera.clear();
  r.sequence = Walk();
  const auto t = Enrolled("per_1", WithRecord(r), nullptr, GallerySample("skeleton"));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->camera, "enrolled");
  EXPECT_EQ(t->gait.size(), 4u);
  ASSERT_EQ(t->samples.size(), 1u);
  EXPECT_TRUE(t->samples[0].shape.empty());
  // Neither shape nor gait: nothing to match on.
  r.sequence = {};
  EXPECT_FALSE(Enrolled("per_1", WithRecord(r), nullptr, GallerySample("skeleton")).has_value());
}

TEST(EnrolledTest, RefusesBadRecordsAndBytes) {
  skeleton::Record zero = Record();
  zero.frame = {0, 720};
  EXPECT_FALSE(Enrolled("p", WithRecord(zero), nullptr, GallerySample("skeleton")).has_value());
  skeleton::Record inverted = Record();
  inverted.box = {0.5f, 0.5f, 0.4f, 0.9f};
  EXPECT_FALSE(Enrolled("p", WithRecord(inverted), nullptr, GallerySample("skeleton")).has_value());
  // An unusable main box gives no shape, but the walk still carries the track.
  skeleton::Record boxless = Record();
  boxless.keypoints.reset();
  boxless.sequence = Walk();
  boxless.box = {0.5f, 0.5f, 0.5f, 0.9f};
  const auto walker = Enrolled("p", WithRecord(boxless), nullptr, GallerySample("skeleton"));
  ASSERT_TRUE(walker.has_value());
  EXPECT_EQ(walker->gait.size(), 4u);
  EXPECT_EQ(walker->samples[0].box_h, 0);
  // Walking frames of zero size are skipped, not measured.
  skeleton::Record walk = Record();
  walk.keypoints.reset();
  walk.sequence = Walk();
  walk.frame = {1280, 0};
  EXPECT_FALSE(Enrolled("p", WithRecord(walk), nullptr, GallerySample("skeleton")).has_value());

  // A box edge near the float limit: its size in pixels would overflow a
  // float, so the record is refused, never measured.
  skeleton::Record formatted = Record();
  formatted.format = std::string(skeleton::kFormat);
  formatted.layout = std::string(skeleton::kLayout);
  std::string text = skeleton::ToJson(formatted);
  const size_t x1 = text.find("\"x1\":", text.find("\"box\""));
  ASSERT_NE(x1, std::string::npos);
  text.replace(x1 + 5, text.find(',', x1) - x1 - 5, "3e38");
  std::vector<uint8_t> payload(skeleton::kTag.begin(), skeleton::kTag.end());
  payload.insert(payload.end(), text.begin(), text.end());
  const auto inf = skeleton::testing::JpegOf({skeleton::testing::Segment(0xFE, payload)});
  ASSERT_NO_THROW(skeleton::Extract(inf));
  EXPECT_FALSE(Enrolled("p", inf, nullptr, GallerySample("skeleton")).has_value());

  const std::vector<uint8_t> good = WithRecord(Record());
  for (size_t cut : {size_t(0), size_t(3), size_t(40), good.size() / 2}) {
    const std::span<const uint8_t> part(good.data(), cut);
    EXPECT_FALSE(Enrolled("p", part, nullptr, GallerySample("skeleton")).has_value()) << cut;
    EXPECT_FALSE(Enrolled("p", part, nullptr, GallerySample("body")).has_value()) << cut;
  }
  gallery::Sample far = GallerySample("skeleton");
  far.created_at = std::numeric_limits<int64_t>::max();
  EXPECT_FALSE(Enrolled("p", good, nullptr, far).has_value());
  EXPECT_FALSE(Enrolled("p", good, nullptr, GallerySample("face")).has_value());
  // A body photo without a describer.
  EXPECT_FALSE(Enrolled("p", Jpeg(64, 128), nullptr, GallerySample("body")).has_value());
}

// The pose and re-id packages' test graphs through ONNX Runtime.
class ModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVREL_REQUIRE_ORT(lib);
    auto& rt = vision::runtime::Load(lib);
    const auto pose_dir = vision::runtime::testing::ModelDir(TAVREL_POSE_TESTDATA "/make_models.py").string();
    const auto reid_dir = vision::runtime::testing::ModelDir(TAVREL_REID_TESTDATA "/make_models.py").string();
    pose_ = vision::pose::New(rt, pose_dir, "", "cpu", pose_dir + "/cache");
    reid_ = vision::reid::New(rt, reid_dir, "", "cpu", reid_dir + "/cache");
  }
  std::unique_ptr<vision::pose::Estimator> pose_;
  std::unique_ptr<vision::reid::Embedder> reid_;
  const img::RGB pic_ = Uniform(640, 480, 160, 40, 50);
};

double Norm(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return std::sqrt(s);
}

TEST_F(ModelsTest, DescribesWithBothModels) {
  const Describer d{reid_.get(), pose_.get()};
  const img::Rect box{200, 40, 360, 440};
  const Look l = d.Describe(pic_, 7, box);
  EXPECT_EQ(l.error, nullptr);
  EXPECT_EQ(l.sample.deep.size(), 768u);
  EXPECT_NEAR(Norm(l.sample.deep), 1, 1e-5);
  ASSERT_EQ(l.sample.colour.size(), 144u);
  EXPECT_NEAR(Norm(l.sample.colour), 1, 1e-5);
  EXPECT_FALSE(l.sample.gray);
  ASSERT_EQ(l.keypoints.size(), 17u);
  // The same keypoints as Keypoints gives, and as the estimator's own.
  EXPECT_EQ(d.Keypoints(pic_, box), l.keypoints);
  const auto raw = pose_->Estimate(pic_, box);
  EXPECT_EQ(l.keypoints, xcam::NormKeypoints(raw, box));
  EXPECT_EQ(l.sample.read.why, view::FromKeypoints(&raw).why);
  EXPECT_EQ(l.sample.shoulder_torso, view::FromKeypoints(&raw).shoulder_torso);
  EXPECT_EQ(l.sample.facing, xcam::FacingOf(vision::pose::BodyOrientation(&raw)));
}

TEST_F(ModelsTest, DescribesFromManyTasksAtOnce) {
  const Describer d{reid_.get(), pose_.get()};
  const img::Rect box{200, 40, 360, 440};
  const Look want = d.Describe(pic_, 7, box);
  std::atomic<int> same{0};
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 4; ++t)
      tasks.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
          const Look l = d.Describe(pic_, 7, box);
          if (l.sample.deep == want.sample.deep && l.sample.colour == want.sample.colour &&
              l.keypoints == want.keypoints)
            ++same;
        }
      });
  }
  EXPECT_EQ(same.load(), 20);
}

TEST_F(ModelsTest, WithoutAPoseModelOnlyDeepAndGray) {
  const Describer d{reid_.get(), nullptr};
  const Look l = d.Describe(Uniform(640, 480, 0, 0, 0), 7, {200, 40, 360, 440});
  EXPECT_EQ(l.error, nullptr);
  EXPECT_EQ(l.sample.deep.size(), 768u);
  EXPECT_TRUE(l.sample.gray);
  EXPECT_TRUE(l.sample.facing.empty());
  EXPECT_TRUE(l.sample.colour.empty());
  EXPECT_TRUE(l.sample.shape.empty());
  EXPECT_TRUE(l.keypoints.empty());
  EXPECT_FALSE(l.sample.read.valid);
}

TEST_F(ModelsTest, SmallBoxGetsColourButNoShape) {
  const Describer d{nullptr, pose_.get()};
  const Look l = d.Describe(pic_, 7, {200, 40, 260, 159});
  EXPECT_EQ(l.sample.colour.size(), 144u);
  EXPECT_TRUE(l.sample.shape.empty());
  EXPECT_EQ(l.error, nullptr);
}

TEST_F(ModelsTest, BodyPhotoWithAGuidedView) {
  const Describer d{reid_.get(), pose_.get()};
  const img::RGB photo = Uniform(260, 520, 40, 160, 60);
  const auto png = img::testing::MakePng([&] {
    img::testing::PngSpec s;
    s.w = 260, s.h = 520;
    for (int y = 0; y < 520; ++y)
      s.rows.emplace_back(photo.pix().begin() + y * 780, photo.pix().begin() + (y + 1) * 780);
    return s;
  }());
  const auto t = Enrolled("per_2", png, &d, GallerySample("body", "step_back", "steep"));
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->samples.size(), 1u);
  const xcam::Sample& s = t->samples[0];
  EXPECT_EQ(s.view, "steep");
  EXPECT_EQ(s.elev, 65);
  EXPECT_EQ(s.facing, "back");
  EXPECT_EQ(s.deep.size(), 768u);
  EXPECT_FLOAT_EQ(s.box_h, 520 - 2 * 520 * (0.15f / 1.3f));
  EXPECT_EQ(t->camera, "enrolled");

  // The same through a JPEG, and pictures that must be refused.
  EXPECT_TRUE(Enrolled("per_2", Jpeg(260, 520), &d, GallerySample("body")).has_value());
  EXPECT_FALSE(Enrolled("per_2", Jpeg(20, 40), &d, GallerySample("body")).has_value());  // too small to describe
  // A header claiming 65535 x 65535: refused before decoding.
  base::Bytes huge = Jpeg(64, 48);
  for (size_t i = 0; i + 8 < huge.size(); ++i)
    if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
      huge[i + 5] = huge[i + 6] = huge[i + 7] = huge[i + 8] = 0xFF;
      break;
    }
  EXPECT_FALSE(Enrolled("per_2", huge, &d, GallerySample("body")).has_value());
  // A 16-bit PNG still decodes (to its 8-bit form) and is described.
  img::testing::PngSpec deep;
  deep.w = 100, deep.h = 200, deep.bit_depth = 16;
  for (int y = 0; y < 200; ++y) deep.rows.emplace_back(600, uint8_t(y));
  EXPECT_TRUE(Enrolled("per_2", img::testing::MakePng(deep), &d, GallerySample("body")).has_value());
}

}  // namespace
}  // namespace tavrel::look

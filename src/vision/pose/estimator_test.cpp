#include "vision/pose/estimator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>

#include "vision/models/catalog.h"
#include "vision/pose/crop.h"
#include "vision/pose/errors.h"
#include "vision/pose/hand_raised.h"
#include "vision/pose/pose_testing.h"
#include "vision/runtime/runtime_testing.h"

namespace tavrel::vision::pose {
namespace {

using runtime::testing::ErrorOf;
using testing::Throws;
using testing::Uniform;
using namespace std::chrono_literals;

// The models of testdata/make_models.py: the good one in the directory,
// each variant in a subdirectory of its name.
std::string Dir(const std::string& variant = "") {
  static const std::string dir = runtime::testing::ModelDir(TAVREL_TESTDATA "/make_models.py").string();
  return variant.empty() ? dir : dir + "/" + variant;
}
std::string PathOf(const std::string& variant) { return Dir(variant) + "/rtmpose_t_body7_256x192.onnx"; }

// The peaks make_models.py writes: keypoint 0 at bins (100, 300) scoring
// min(0.9, 0.8); keypoint k > 0 at (20 + 20k, 30 + 25k) scoring
// min(0.9 - 0.01k, 0.5 + 0.02k); keypoint 16 has an equal x peak at 370.
Keypoints Expected(const img::Rect& box) {
  const img::Affine t = Transform(box);
  Keypoints kps{};
  for (size_t k = 0; k < kKeypointCount; ++k) {
    const double bx = k == 0 ? 100 : 20 + 20.0 * k, by = k == 0 ? 300 : 30 + 25.0 * k;
    const float score = k == 0 ? 0.8f : std::min(0.9f - 0.01f * k, 0.5f + 0.02f * k);
    const img::Point p = t.Apply(bx / 2, by / 2);
    kps[k] = {float(p.x), float(p.y), score};
  }
  return kps;
}

void ExpectSame(const Keypoints& got, const Keypoints& want) {
  for (size_t k = 0; k < kKeypointCount; ++k) {
    EXPECT_EQ(got[k].x, want[k].x) << k;
    EXPECT_EQ(got[k].y, want[k].y) << k;
    EXPECT_NEAR(got[k].score, want[k].score, 1e-6) << k;
  }
}

class EstimatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVREL_REQUIRE_ORT(lib);
    rt_ = &runtime::Load(lib);
  }
  std::unique_ptr<Estimator> Open(const std::string& variant = "") {
    return New(*rt_, Dir(variant), "", "auto", Dir() + "/coreml-cache");
  }
  runtime::Runtime* rt_ = nullptr;
  const img::RGB pic_ = Uniform(640, 480, 90, 120, 150);
};

TEST_F(EstimatorTest, FindsTheCatalogueModelAndDecodesItsPeaks) {
  auto e = Open();
  EXPECT_EQ(e->asset(), "rtmpose_t");
  EXPECT_EQ(e->provider(), "cpu");
  EXPECT_EQ(e->SessionStats().calls, 1u);  // the warming run
  const img::Rect box{100, 50, 300, 450};
  ExpectSame(e->Estimate(pic_, box), Expected(box));
  // Keypoint 0 by hand: model position (50, 150) through the crop of this box.
  EXPECT_EQ(e->Estimate(pic_, box)[0], (Keypoint{110.6328125f, 293.4453125f, 0.8f}));
}

TEST_F(EstimatorTest, OutputsInTheOrderYXDecodeTheSame) {
  const img::Rect box{20, 30, 220, 130};
  ExpectSame(Open("yx_order")->Estimate(pic_, box), Expected(box));
  // A named asset is looked up as named: rtmpose_s holds the y, x model.
  auto s = New(*rt_, Dir(), "rtmpose_s", "cpu", "");
  EXPECT_EQ(s->asset(), "rtmpose_s");
  ExpectSame(s->Estimate(pic_, box), Expected(box));
}

TEST_F(EstimatorTest, TheModelSeesNormalisedRedGreenBluePlanes) {
  // means: the peaks of keypoints 0, 1, 2 are 10 plus the model's own mean
  // of the R, G and B planes of the crop (summed in floats by the runtime).
  auto e = Open("means");
  const Keypoints kps = e->Estimate(pic_, {200, 100, 300, 300});
  EXPECT_NEAR(kps[0].score - 10, (90 - 123.675) / 58.395, 1e-4);
  EXPECT_NEAR(kps[1].score - 10, (120 - 116.28) / 57.12, 1e-4);
  EXPECT_NEAR(kps[2].score - 10, (150 - 103.53) / 57.375, 1e-4);
}

TEST_F(EstimatorTest, RaisedHandReachesTheGestureTest) {
  const img::Rect box{300, 60, 420, 420};
  EXPECT_TRUE(HandRaised(Open("raised_hand")->Estimate(pic_, box)));
  EXPECT_FALSE(HandRaised(Open()->Estimate(pic_, box)));
}

TEST_F(EstimatorTest, RefusesModelsOfAnotherShapeAndLeavesNothingOpen) {
  const size_t open = rt_->OpenSessions();
  EXPECT_EQ(ErrorOf([&] { Open("narrow"); }), "pose: " + PathOf("narrow") + " has input [3 256 128], want 3×256×192");
  EXPECT_EQ(rt_->OpenSessions(), open);
  // A model that fails its warming run: the run's error, unchanged.
  const std::string warm = ErrorOf([&] { Open("always_fails"); });
  EXPECT_EQ(warm.rfind("onnxruntime: ", 0), 0u) << warm;
  EXPECT_EQ(rt_->OpenSessions(), open);
  // A missing asset: the model store's error, unchanged.
  const std::string empty = Dir() + "/no_models";
  std::filesystem::create_directories(empty);
  const std::string want = ErrorOf([&] { models::Path(empty, "rtmpose_t"); });
  EXPECT_NE(want, "(no error)");
  EXPECT_EQ(ErrorOf([&] { New(*rt_, empty, "", "auto", ""); }), want);
  EXPECT_EQ(ErrorOf([&] { New(*rt_, Dir(), "no_such_asset", "auto", ""); }),
            ErrorOf([&] { models::Path(Dir(), "no_such_asset"); }));
  EXPECT_EQ(rt_->OpenSessions(), open);
}

TEST_F(EstimatorTest, WrongOutputsFailEachEstimate) {
  const img::Rect box{100, 50, 300, 450};
  auto three = Open("three_outputs");
  EXPECT_EQ(ErrorOf([&] { three->Estimate(pic_, box); }), "pose: 3 outputs, want simcc_x and simcc_y");
  auto sizes = Open("wrong_sizes");
  EXPECT_EQ(ErrorOf([&] { sizes->Estimate(pic_, box); }), "pose: SimCC outputs of 5100 and 8704 values");
  EXPECT_EQ(ErrorOf([&] { sizes->Estimate(pic_, box); }), "pose: SimCC outputs of 5100 and 8704 values");
}

TEST_F(EstimatorTest, AFailingRunLeavesTheEstimatorUsable) {
  auto e = Open("fails_bright");
  const img::Rect box{100, 50, 300, 450};
  const img::RGB white = Uniform(640, 480, 255, 255, 255);
  const std::string err = ErrorOf([&] { e->Estimate(white, box); });
  EXPECT_EQ(err.rfind("onnxruntime: ", 0), 0u) << err;  // the run's own error
  ExpectSame(e->Estimate(pic_, box), Expected(box));
  EXPECT_EQ(ErrorOf([&] { e->Estimate(white, box); }), err);
}

TEST_F(EstimatorTest, BadPicturesAndBoxesNeverReachTheModel) {
  auto e = Open();
  const uint64_t runs = e->SessionStats().calls;
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  for (const img::Rect& box :
       {img::Rect{nan, 0, 10, 10}, img::Rect{10, 10, 10, 10}, img::Rect{0, 0, 1e9f, 50}, img::Rect{0, 0, 50, -20}}) {
    EXPECT_TRUE(Throws([&] { e->Estimate(pic_, box); }, kBadBox));
  }
  EXPECT_TRUE(Throws([&] { e->Estimate(img::RGB(), {0, 0, 10, 10}); }, kEmptyPicture));
  EXPECT_TRUE(Throws([&] { e->Estimate(img::RGB::Black(0, 0), {0, 0, 10, 10}); }, kEmptyPicture));
  EXPECT_EQ(e->SessionStats().calls, runs);
  // A box reaching far outside the picture is cropped with black around it.
  EXPECT_NO_THROW(e->Estimate(pic_, {-5000, -5000, 5000, 5000}));
}

TEST_F(EstimatorTest, CloseDuringEstimates) {
  auto e = Open();
  const auto last = testing::RaceClose(
      20,
      [&] {
        return e->Estimate(pic_, {100, 50, 300, 450})[0].score == 0.8f;
      },
      [&] { e->Close(); });
  for (const std::string& text : last) EXPECT_EQ(text, "runtime: batcher is closed");
  e->Close();
}

// slow: the good outputs after a chain of large matrix products (a long run).
TEST_F(EstimatorTest, ADeadlineEndsTheWaitBehindLongRuns) {
  auto e = Open("slow");
  const img::Rect box{100, 50, 300, 450};
  // Long runs on every batcher, so the next estimate has to wait.
  std::atomic<int> long_done{0};
  std::vector<runtime::Timing> timings(e->parallel());
  std::vector<std::jthread> long_runs;
  for (runtime::Timing& t : timings) {
    long_runs.emplace_back([&] {
      e->Estimate(base::Deadline(), pic_, box, &t);
      ++long_done;
    });
  }
  std::this_thread::sleep_for(200ms);  // lets the long runs start
  EXPECT_TRUE(Throws([&] { e->Estimate(base::Deadline::In(30ms), pic_, box); }, kDeadline));
  EXPECT_EQ(long_done, 0) << "the model runs too fast to show the wait";
  // The caller's stop: the batcher's cancellation, not the deadline.
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(30ms);
    stop.request_stop();
  });
  EXPECT_TRUE(Throws([&] { e->Estimate(base::Deadline::In(60s, stop.get_token()), pic_, box); }, runtime::kCanceled));
  EXPECT_EQ(long_done, 0);
  long_runs.clear();
  // Half the processors, 1 to 4, run at once: the long runs overlapped.
  EXPECT_EQ(e->parallel(), size_t(std::clamp(int(std::thread::hardware_concurrency() / 2), 1, 4)));
  for (size_t i = 1; i < timings.size(); ++i) EXPECT_LT(timings[i].start, timings[0].end) << i;
  // A deadline already passed and a stopped caller queue nothing.
  const uint64_t runs = e->SessionStats().calls;
  EXPECT_TRUE(Throws([&] { e->Estimate(base::Deadline::In(0ms), pic_, box); }, kDeadline));
  EXPECT_TRUE(Throws([&] { e->Estimate(base::Deadline(stop.get_token()), pic_, box); }, runtime::kCanceled));
  EXPECT_EQ(e->SessionStats().calls, runs);
  // Without a deadline the same call works.
  runtime::Timing timing;
  ExpectSame(e->Estimate(base::Deadline(), pic_, box, &timing), Expected(box));
  EXPECT_EQ(timing.group, 1);
}

}  // namespace
}  // namespace tavrel::vision::pose

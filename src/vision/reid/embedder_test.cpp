#include "vision/reid/embedder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "vision/models/catalog.h"
#include "vision/pose/pose_testing.h"
#include "vision/reid/errors.h"
#include "vision/reid/input.h"
#include "vision/runtime/runtime_testing.h"

namespace tavrel::vision::reid {
namespace {

using pose::testing::Throws;
using pose::testing::Uniform;
using runtime::testing::ErrorOf;
using namespace std::chrono_literals;

// The models of testdata/make_models.py: the good one in the directory,
// each variant in a subdirectory of its name.
std::string Dir(const std::string& variant = "") {
  static const std::string dir = runtime::testing::ModelDir(TAVREL_TESTDATA "/make_models.py").string();
  return variant.empty() ? dir : dir + "/" + variant;
}

TEST(Transform, WidensToOneByTwoAndEnlargesByFivePercent) {
  struct Case {
    img::Rect box;
    double crop_w, crop_h;
  } cases[] = {
      {{0, 0, 100, 100}, 105, 210},       // square: width 1.05 w, height twice that
      {{200, 10, 250, 310}, 157.5, 315},  // 50 x 300: height 1.05 h, width half of it
  };
  for (const Case& c : cases) {
    const img::Affine t = Transform(c.box);
    EXPECT_DOUBLE_EQ(t.a * kInputWidth, c.crop_w);
    EXPECT_DOUBLE_EQ(t.e * kInputHeight, c.crop_h);
    const img::Point lo = t.Apply(-0.5, -0.5), centre = c.box.Center();
    EXPECT_NEAR(lo.x, centre.x - c.crop_w / 2 - 0.5, 1e-9);
    EXPECT_NEAR(lo.y, centre.y - c.crop_h / 2 - 0.5, 1e-9);
  }
}

TEST(Input, NormalisesZeroToOneValues) {
  const std::vector<float> in = Input(Uniform(320, 480, 200, 100, 50), {100, 100, 200, 400});
  ASSERT_EQ(in.size(), 75264u);
  const float want[3] = {(200 / 255.0f - 0.485f) / 0.229f, (100 / 255.0f - 0.456f) / 0.224f,
                         (50 / 255.0f - 0.406f) / 0.225f};
  for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(in[i], want[i / 25088]) << i;
}

class EmbedderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVREL_REQUIRE_ORT(lib);
    rt_ = &runtime::Load(lib);
  }
  std::unique_ptr<Embedder> Open(const std::string& variant = "") {
    return New(*rt_, Dir(variant), "", "auto", Dir() + "/coreml-cache");
  }
  runtime::Runtime* rt_ = nullptr;
  const img::RGB pic_ = Uniform(640, 480, 90, 120, 150);
};

// The good model's tokens are its input: for a uniform crop, token t holds
// input values 384 t .. 384 t + 383, each its plane's constant; the class
// token is their mean, the patch sum 196 times it, so both halves point the
// same way and the vector is (m, m) / |m| / sqrt(2).
TEST_F(EmbedderTest, PoolsClassAndPatchTokensOfTheModel) {
  auto e = Open();
  EXPECT_EQ(e->asset(), "dinov2_s");
  EXPECT_EQ(e->provider(), "cpu");
  EXPECT_EQ(e->SessionStats().calls, 1u);  // the proving run
  const double plane[3] = {(90 / 255.0 - 0.485) / 0.229, (120 / 255.0 - 0.456) / 0.224, (150 / 255.0 - 0.406) / 0.225};
  std::vector<double> mean(384, 0.0);
  for (size_t t = 0; t < 196; ++t) {
    for (size_t j = 0; j < 384; ++j) mean[j] += plane[(t * 384 + j) / 25088] / 196;
  }
  double norm = 0;
  for (double m : mean) norm += m * m;
  norm = std::sqrt(2 * norm);
  const std::vector<float> v = e->Embed(pic_, {100, 50, 300, 450});
  ASSERT_EQ(v.size(), 768u);
  double length = 0;
  for (size_t j = 0; j < 768; ++j) {
    EXPECT_NEAR(v[j], mean[j % 384] / norm, 2e-6) << j;
    length += double(v[j]) * v[j];
  }
  EXPECT_NEAR(length, 1, 1e-6);
}

TEST_F(EmbedderTest, MatchesNumpyPoolingOfRandomTokens) {
  // fails_bright answers a dark crop with the random tokens whose numpy
  // pooling make_models.py wrote.
  auto e = Open("fails_bright");
  std::ifstream f(Dir() + "/pool_expected.txt");
  std::vector<double> want;
  for (double x; f >> x;) want.push_back(x);
  ASSERT_EQ(want.size(), 768u);
  const std::vector<float> v = e->Embed(pic_, {100, 50, 300, 450});
  for (size_t j = 0; j < 768; ++j) EXPECT_NEAR(v[j], want[j], 1e-6) << j;
  // A white crop makes the run fail; the error comes unchanged and the
  // embedder stays usable.
  const img::RGB white = Uniform(640, 480, 255, 255, 255);
  EXPECT_EQ(ErrorOf([&] { e->Embed(white, {100, 50, 300, 450}); }).rfind("onnxruntime: ", 0), 0u);
  EXPECT_EQ(e->Embed(pic_, {100, 50, 300, 450}), v);
}

TEST_F(EmbedderTest, AllZeroTokensGiveAnAllZeroVector) {
  EXPECT_EQ(Open("zeros")->Embed(pic_, {100, 50, 300, 450}), std::vector<float>(768, 0.0f));
}

TEST_F(EmbedderTest, OutputsThatAreNotClassAndPatchTokens) {
  struct Case {
    const char* variant;
    const char* shape;
  } cases[] = {{"class_only", "[1 1 384]"}, {"narrow_tokens", "[1 197 383]"}};
  const size_t open = rt_->OpenSessions();
  for (const Case& c : cases) {
    const std::string path = Dir(c.variant) + "/dinov2_small.onnx";
    // The proving run already fails, and the session is closed.
    EXPECT_EQ(ErrorOf([&] { Open(c.variant); }),
              "reid: " + path + ": reid: output " + c.shape + ", want [1, 1+N, 384]");
    EXPECT_EQ(rt_->OpenSessions(), open);
  }
  const std::string square = ErrorOf([&] { Open("square"); });
  EXPECT_EQ(square.rfind("reid: " + Dir("square") + "/dinov2_small.onnx: onnxruntime: ", 0), 0u) << square;
  EXPECT_EQ(rt_->OpenSessions(), open);
  // A missing asset: the model store's error, unchanged.
  const std::string empty = Dir() + "/no_models";
  std::filesystem::create_directories(empty);
  EXPECT_EQ(ErrorOf([&] { New(*rt_, empty, "", "auto", ""); }), ErrorOf([&] { models::Path(empty, "dinov2_s"); }));
}

TEST_F(EmbedderTest, SmallAndBadBoxesAndPictures) {
  auto e = Open();
  const uint64_t runs = e->SessionStats().calls;
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float inf = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(Throws([&] { e->Embed(pic_, {10, 10, 17, 110}); }, kBoxTooSmall));  // 7 x 100
  EXPECT_TRUE(Throws([&] { e->Embed(pic_, {10, 10, 110, 25}); }, kBoxTooSmall));  // 100 x 15
  EXPECT_TRUE(Throws([&] { e->Embed(pic_, {10, 10, 10, 10}); }, kBoxTooSmall));
  EXPECT_TRUE(Throws([&] { e->Embed(pic_, {110, 10, 10, 110}); }, kBoxTooSmall));
  for (const img::Rect& box : {img::Rect{nan, 0, 10, 10}, img::Rect{0, 0, inf, 100}, img::Rect{0, 0, 1e9f, 100},
                               img::Rect{0, -inf, 10, 100}}) {
    EXPECT_TRUE(Throws([&] { e->Embed(pic_, box); }, kBadBox));
  }
  EXPECT_TRUE(Throws([&] { e->Embed(img::RGB(), {0, 0, 100, 100}); }, kEmptyPicture));
  EXPECT_EQ(e->SessionStats().calls, runs);
  EXPECT_EQ(e->Embed(pic_, {10, 10, 18, 26}).size(), 768u);  // 8 x 16 is embedded
  EXPECT_EQ(ErrorOf([&] { e->Run(std::vector<float>(10)); }), "reid: input has 10 values, want 75264");
}

TEST_F(EmbedderTest, ManyCallersThenClose) {
  auto e = Open();
  const img::Rect box{100, 50, 300, 450};
  const std::vector<float> want = e->Embed(pic_, box);
  const auto last = pose::testing::RaceClose(
      40, [&] { return e->Embed(pic_, box) == want; }, [&] { e->Close(); });
  for (const std::string& text : last) EXPECT_EQ(text, "runtime: session is closed");
}

}  // namespace
}  // namespace tavrel::vision::reid

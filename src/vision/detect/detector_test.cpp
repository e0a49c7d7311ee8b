#include "vision/detect/detector.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/error.h"
#include "vision/models/catalog.h"
#include "vision/runtime/runtime_testing.h"

namespace tavrel::vision::detect {
namespace {

using runtime::testing::ErrorOf;

const std::string& Dir() {
  static const std::string dir = runtime::testing::ModelDir(TAVREL_TESTDATA "/make_models.py").string();
  return dir;
}
std::string File(const std::string& name) { return Dir() + "/" + name + ".onnx"; }

// A black picture with some pixels painted: {x, y, r, g, b}.
struct Paint {
  int64_t x, y;
  uint8_t r, g, b;
};
img::RGB Picture(int64_t w, int64_t h, const std::vector<Paint>& paint = {}) {
  base::Bytes pix(static_cast<size_t>(w * h * 3));
  for (const Paint& p : paint) {
    uint8_t* px = &pix[static_cast<size_t>((p.y * w + p.x) * 3)];
    px[0] = p.r, px[1] = p.g, px[2] = p.b;
  }
  return *img::RGB::FromPixels(w, h, std::move(pix));
}

std::string Describe(const std::vector<Object>& objs) {
  std::string out;
  for (const Object& o : objs) {
    out += fmt::format("{} {} {} ({} {} {} {})\n", o.label, ClassName(o.cls), o.score, o.box.x0, o.box.y0, o.box.x1,
                       o.box.y1);
  }
  return out;
}

class DetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVREL_REQUIRE_ORT(lib);
    rt_ = &runtime::Load(lib);
  }
  runtime::Runtime* rt_ = nullptr;
};

TEST_F(DetectorTest, OpensTheCatalogueModelsFromTheModelsDirectory) {
  auto d = New(*rt_, models::Path(Dir(), "yolox_s"));
  EXPECT_EQ(d->side(), 640);
  EXPECT_EQ(d->provider(), "cpu");
  EXPECT_EQ(d->options().score_threshold, 0.1f);
  EXPECT_EQ(d->options().nms_threshold, 0.45f);
  EXPECT_EQ(New(*rt_, models::Path(Dir(), "yolox_tiny"))->side(), 416);
}

TEST_F(DetectorTest, RefusesOtherModelsAndLeavesNothingOpen) {
  const size_t open = rt_->OpenSessions();
  struct Case {
    std::string file, want;
  } cases[] = {
      {"rank2", "detect: {} is not a YOLOX COCO model"},
      {"c84", "detect: {} is not a YOLOX COCO model"},
      {"int64_out", "detect: {} is not a YOLOX COCO model"},
      {"fp16_out", "detect: {} is not a YOLOX COCO model"},
      {"dynamic_side", "detect: {} is not a YOLOX COCO model"},
      {"four_channels", "detect: {} is not a YOLOX COCO model"},
      {"not_square", "detect: {} is not a YOLOX COCO model"},
      {"two_outputs", "detect: {} is not a YOLOX COCO model"},
      {"anchors8400_at416", "detect: model has 8400 anchors, expected 3549"},
  };
  for (const Case& c : cases) {
    const std::string path = File(c.file);
    EXPECT_EQ(ErrorOf([&] { New(*rt_, path); }), fmt::format(fmt::runtime(c.want), path)) << c.file;
    EXPECT_EQ(rt_->OpenSessions(), open) << c.file;
  }
  // The session's own failure comes through unchanged.
  EXPECT_EQ(ErrorOf([&] { New(*rt_, Dir() + "/missing.onnx"); }).rfind("runtime: read model: ", 0), 0u);
}

// yolox_s hands its input back as output rows, so the objects show what the
// model was given. Anchor 1800 (stride 8, cell 40, 22) reads letterbox row
// 239, columns 40..124 of the blue plane: picture rows 717..719, columns
// 120..374 at 1/3 scale.
TEST_F(DetectorTest, FullHdReachesTheModelAsAThirdWithPaddingBelow) {
  auto d = New(*rt_, models::Path(Dir(), "yolox_s"));
  std::vector<Paint> paint;
  // r0 = 2, r1 = 1 cells; log sizes 0 (8 x 8 model pixels); objectness 2;
  // person 3: raw bytes, no scaling.
  const std::pair<int, uint8_t> values[] = {{0, 2}, {1, 1}, {4, 2}, {5, 3}};
  for (auto [k, v] : values) {
    for (int64_t dy = 0; dy < 3; ++dy) {
      for (int64_t dx = 0; dx < 3; ++dx) paint.push_back({3 * (40 + k) + dx, 717 + dy, 200, 100, v});
    }
  }
  const auto objs = d->Detect({}, Picture(1920, 1080, paint));
  ASSERT_EQ(objs.size(), 2u) << Describe(objs);
  // Rows 360..639 hold 114: objectness and person 114 each, boxes beyond
  // the picture, clipped to all of it.
  EXPECT_EQ(objs[0].score, 114.0f * 114.0f);
  EXPECT_EQ(objs[0].box, (img::Rect{0, 0, 1920, 1080}));
  // Centre (336, 184) in the model: about (1008, 552) in the picture.
  EXPECT_EQ(objs[1].label, "person");
  EXPECT_EQ(objs[1].score, 6.0f);
  EXPECT_NEAR(objs[1].box.x0, 996, 1e-3);
  EXPECT_NEAR(objs[1].box.y0, 540, 1e-3);
  EXPECT_NEAR(objs[1].box.x1, 1020, 1e-3);
  EXPECT_NEAR(objs[1].box.y1, 564, 1e-3);
}

TEST_F(DetectorTest, PlanesAreBlueGreenRedFromTheTopLeft) {
  auto d = New(*rt_, File("slice64"));
  // Anchor 0 reads the blue plane's first row: objectness from the blue of
  // pixel (4, 0), person from pixel (5, 0). Red and green differ, so any
  // other plane order gives other objects.
  const auto objs = d->Detect({}, Picture(64, 32, {{4, 0, 200, 90, 2}, {5, 0, 50, 0, 3}}));
  ASSERT_EQ(objs.size(), 2u) << Describe(objs);
  EXPECT_EQ(objs[0].box, (img::Rect{0, 0, 64, 32}));  // the padding below row 32
  EXPECT_EQ(objs[1].score, 6.0f);
  EXPECT_EQ(objs[1].box, (img::Rect{0, 0, 4, 4}));  // an 8 x 8 box at (0, 0), clipped
}

TEST_F(DetectorTest, EmptyAndHugePictures) {
  auto d = New(*rt_, File("slice64"));
  EXPECT_TRUE(d->Detect({}, img::RGB()).empty());  // all 114: every box clipped to nothing
  const auto huge = d->Detect({}, Picture(8000, 4500));
  ASSERT_EQ(huge.size(), 1u) << Describe(huge);  // black picture, padding below row 36
  EXPECT_EQ(huge[0].box, (img::Rect{0, 0, 8000, 4500}));
}

// table.onnx answers with case k when the blue of pixel (0, 0) is k; its
// cases are listed in testdata/make_models.py.
class TableTest : public DetectorTest {
 protected:
  void SetUp() override {
    DetectorTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    d_ = New(*rt_, File("table"));
  }
  static img::RGB Case(uint8_t k) { return Picture(64, 64, {{0, 0, 0, 0, k}}); }
  std::unique_ptr<Detector> d_;
};

TEST_F(TableTest, DecodesAndSuppressesAsWritten) {
  struct Row {
    uint8_t k;
    const char* name;
    std::string want;
  } rows[] = {
      {0, "nothing passes", ""},
      {1, "IoU exactly 0.45 keeps both",
       "person person 0.9 (5.5 13.5 34.5 42.5)\nperson person 0.8 (16.5 13.5 45.5 42.5)\n"},
      {2, "IoU 0.4667 keeps the better", "person person 0.9 (5.5 13.5 34.5 42.5)\n"},
      {3, "classes apart, animals one group",
       "person person 0.9 (4 4 28 28)\ncar vehicle 0.8 (4 4 28 28)\ndog animal 0.7 (36 36 60 60)\n"},
      {4, "class scores of 0 and below", ""},
      {5, "equal scores keep grid order",
       "person person 0.5 (0 0 16 16)\nperson person 0.5 (40 0 56 16)\nperson person 0.5 (0 40 16 56)\n"},
      {7, "NaN and infinite outputs", "person person 0.9 (32 16 48 32)\n"},
      {8, "below the score threshold", ""},
      {9, "first strictly greatest of the tracked classes",
       "person person 0.5 (4 4 20 20)\ncar vehicle 0.5 (36 4 52 20)\n"},
  };
  for (const Row& r : rows) EXPECT_EQ(Describe(d_->Detect({}, Case(r.k))), r.want) << r.name;
}

TEST_F(TableTest, ClipsBoxesToThePicture) {
  const auto objs = d_->Detect({}, Case(6));
  ASSERT_EQ(objs.size(), 2u) << Describe(objs);
  EXPECT_EQ(objs[0].box.x0, 0);
  EXPECT_EQ(objs[0].box.y0, 0);
  EXPECT_NEAR(objs[0].box.x1, 20, 1e-4);
  EXPECT_NEAR(objs[0].box.y1, 30, 1e-4);
  EXPECT_NEAR(objs[1].box.x0, 40, 1e-4);
  EXPECT_NEAR(objs[1].box.y0, 44, 1e-4);
  EXPECT_EQ(objs[1].box.x1, 64);
  EXPECT_EQ(objs[1].box.y1, 64);
}

TEST_F(TableTest, DetectAllReportsEveryClassByLabel) {
  struct Row {
    uint8_t k;
    float min;
    std::string want;
  } rows[] = {
      {3, 0.1f,
       "person person 0.9 (4 4 28 28)\ncar vehicle 0.8 (4 4 28 28)\ndog object 0.7 (36 36 60 60)\n"
       "cat object 0.6 (36 36 60 60)\n"},
      {8, 0.05f, "person person 0.095 (36 36 52 52)\nperson person 0.09 (4 4 20 20)\n"},
      {9, 0.1f,
       "airplane object 0.9 (36 4 52 20)\ntoothbrush object 0.8 (36 36 52 52)\nperson person 0.5 (4 4 20 20)\n"},
  };
  for (const Row& r : rows) EXPECT_EQ(Describe(d_->DetectAll({}, Case(r.k), r.min)), r.want) << int(r.k);
  // DetectAll adds nothing to the letterbox and decode records.
  const auto stats = d_->Stats();
  EXPECT_EQ(stats[0].calls, 0u);
  EXPECT_EQ(stats[3].calls, 0u);
}

TEST_F(TableTest, PersonBoxesFiltersDetect) {
  const auto boxes = d_->PersonBoxes({}, Case(1), 0.85f);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], (img::Rect{5.5f, 13.5f, 34.5f, 42.5f}));
  EXPECT_TRUE(d_->PersonBoxes({}, Case(3), 0.95f).empty());
}

TEST_F(DetectorTest, ConcurrentCallersShareBatches) {
  auto d = New(*rt_, File("slice64"));
  const img::RGB pic = Picture(64, 32, {{4, 0, 200, 90, 2}, {5, 0, 50, 0, 3}});
  const std::string want = Describe(d->Detect({}, pic));
  std::vector<std::string> got(8);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 100; ++i) {
          const std::string s = Describe(d->Detect({}, pic));
          if (s != want) got[t] = s;
        }
      });
    }
  }
  for (const std::string& g : got) EXPECT_EQ(g, "");
  const auto stats = d->Stats();
  EXPECT_EQ(stats[0].calls, 801u);
  EXPECT_EQ(stats[3].calls, 801u);
  EXPECT_EQ(stats[1].items, 801u);  // every picture ran once
  EXPECT_EQ(stats[2].items, 801u);
  EXPECT_GT(stats[2].MeanBatch(), 1.0);  // in shared batches
  EXPECT_LT(stats[1].calls, 801u);
}

TEST_F(DetectorTest, AfterCloseTheBatcherIsClosed) {
  auto d = New(*rt_, File("slice64"));
  const size_t open = rt_->OpenSessions();
  d->Close();
  d->Close();
  EXPECT_EQ(rt_->OpenSessions(), open - 1);
  EXPECT_EQ(ErrorOf([&] { d->Detect({}, Picture(64, 64)); }), "runtime: batcher is closed");
  EXPECT_EQ(ErrorOf([&] { d->DetectAll({}, Picture(64, 64), 0.1f); }), "runtime: batcher is closed");
}

TEST_F(DetectorTest, AnEndedContextEndsTheCall) {
  auto d = New(*rt_, File("slice64"));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(ErrorOf([&] { d->Detect({stop.get_token()}, Picture(64, 64)); }), "runtime: request canceled");
}

}  // namespace
}  // namespace tavrel::vision::detect

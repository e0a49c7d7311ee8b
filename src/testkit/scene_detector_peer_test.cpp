// The scene's colour-keyed detector graph through the real detector on ONNX
// Runtime: clips of the scene made and decoded by ffmpeg give one box per
// actor, where scene.py painted it, with the actor's class.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <thread>

#include "testkit/process.h"
#include "testkit/scene.h"
#include "testkit/tempdir.h"
#include "vision/detect/detector.h"
#include "vision/models/catalog.h"
#include "vision/runtime/runtime_testing.h"

namespace tavrel::testkit {
namespace {

using vision::detect::Object;

// The class and label the detector gives each key colour.
struct Want {
  vision::detect::Class cls;
  std::string_view label;
};
const std::map<std::string, Want> kByKey = {{"red", {vision::detect::Class::kPerson, "person"}},
                                            {"blue", {vision::detect::Class::kVehicle, "car"}},
                                            {"magenta", {vision::detect::Class::kPerson, "person"}}};

std::string Describe(const std::vector<Object>& objs) {
  std::string out;
  for (const Object& o : objs) {
    out += fmt::format("{} {} ({} {} {} {})\n", o.label, o.score, o.box.x0, o.box.y0, o.box.x1, o.box.y1);
  }
  return out;
}

// Each true box has its own object of the key's class, every side within
// tol pixels, and there is no other object.
void ExpectBoxes(const std::vector<SceneBox>& truth, const std::vector<Object>& objs, float tol,
                 const std::string& where) {
  SCOPED_TRACE(where + "\n" + Describe(objs));
  EXPECT_EQ(objs.size(), truth.size());
  for (const SceneBox& t : truth) {
    const Want& want = kByKey.at(t.key);
    const bool found = std::any_of(objs.begin(), objs.end(), [&](const Object& o) {
      return o.cls == want.cls && o.label == want.label && o.score == 1 && std::fabs(o.box.x0 - t.x0) <= tol &&
             std::fabs(o.box.y0 - t.y0) <= tol && std::fabs(o.box.x1 - t.x1) <= tol &&
             std::fabs(o.box.y1 - t.y1) <= tol;
    });
    EXPECT_TRUE(found) << t.actor << " " << want.label << " (" << t.x0 << " " << t.y0 << " " << t.x1 << " " << t.y1
                       << ")";
  }
}

// The scene at `times` in a w x h picture, made into an H.264 clip and
// decoded by ffmpeg.
std::vector<img::RGB> ScenePictures(int w, int h, const std::vector<double>& times) {
  TempDir dir;
  const std::string clip = (dir.path() / "scene.mp4").string();
  WriteSceneClip(clip, w, h, 15, times);
  std::vector<img::RGB> pictures;
  for (const std::string& p : DecodeRgb({"-i", clip}, w, h, static_cast<int>(times.size()))) {
    pictures.push_back(*img::RGB::FromPixels(w, h, base::Bytes(p.begin(), p.end())));
  }
  return pictures;
}

class SceneDetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVREL_REQUIRE_ORT(lib);
    rt_ = &vision::runtime::Load(lib);
  }
  std::string Model(const std::string& asset) {
    return vision::models::Path(vision::runtime::testing::ModelDir(kSceneDetector).string(), asset);
  }
  vision::runtime::Runtime* rt_ = nullptr;
};

TEST_F(SceneDetectorTest, FindsEachActorWhereTheScenePaintedItWithItsClass) {
  // The coat alone; the figure walking (beside the coat, then alone at the
  // right edge); the car half in at the left edge, parked, leaving; the
  // coat alone again.
  const std::vector<double> times = {1, 8, 14.5, 31, 45, 66, 75};
  // The camera's main and sub sizes and a picture larger than the model.
  struct Size {
    int w, h;
  } sizes[] = {{640, 360}, {160, 120}, {1280, 720}};
  auto yolox_s = vision::detect::New(*rt_, Model("yolox_s"));
  auto yolox_tiny = vision::detect::New(*rt_, Model("yolox_tiny"));
  ASSERT_EQ(yolox_s->side(), 640);
  ASSERT_EQ(yolox_tiny->side(), 416);
  for (const Size& s : sizes) {
    const auto pictures = ScenePictures(s.w, s.h, times);
    for (size_t i = 0; i < times.size(); ++i) {
      const auto truth = SceneBoxes(s.w, s.h, times[i]);
      for (auto* d : {yolox_s.get(), yolox_tiny.get()}) {
        // A model pixel and a pixel of colour bleeding at the edges.
        const float tol = 2 + static_cast<float>(s.w) / static_cast<float>(d->side());
        ExpectBoxes(truth, d->Detect({}, pictures[i]), tol,
                    fmt::format("{}x{} at {} s, S = {}", s.w, s.h, times[i], d->side()));
      }
    }
  }
}

TEST_F(SceneDetectorTest, BatchesGiveEachPictureItsOwnBoxes) {
  // Eight callers at once share model runs; each still sees its own scene.
  auto d = vision::detect::New(*rt_, Model("yolox_s"), {.max_batch = 8, .max_wait = std::chrono::milliseconds(1000)});
  const std::vector<double> times = {1, 6, 8, 10, 12, 14, 40, 66};
  const auto pictures = ScenePictures(640, 360, times);
  std::vector<std::vector<Object>> got(times.size());
  {
    std::vector<std::jthread> callers;
    for (size_t i = 0; i < times.size(); ++i) {
      callers.emplace_back([&, i] { got[i] = d->Detect({}, pictures[i]); });
    }
  }
  const auto groups = d->Stats()[2];
  EXPECT_LT(groups.calls, times.size()) << "no batch of two or more ran";
  for (size_t i = 0; i < times.size(); ++i) {
    ExpectBoxes(SceneBoxes(640, 360, times[i]), got[i], 3, fmt::format("picture {} at {} s", i, times[i]));
  }
}

TEST_F(SceneDetectorTest, BenchGraphIsFullYoloxSWithTheKeyedBoxes) {
  // The benchmarks' detector: the random-weight YOLOX-s of
  // bench/models/random_graphs.py joined to this graph by a 1e-30 term.
  TempDir dir;
  auto make = [&](const std::string& arch) {
    const std::string file = (dir.path() / (arch + ".onnx")).string();
    const Result made = testkit::Run({"/usr/bin/python3", TAVREL_BENCH_MODELS "/random_graphs.py", arch, file});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return std::pair{file, made.out};
  };
  const auto [joined_file, joined_params] = make("yolox_s_scene");
  EXPECT_EQ(joined_params, make("yolox_s").second) << "the joined graph carries all of YOLOX-s";
  auto joined = vision::detect::New(*rt_, joined_file);
  auto keyed = vision::detect::New(*rt_, Model("yolox_s"));
  const std::vector<double> times = {1, 8, 14.5, 40, 66};
  const auto pictures = ScenePictures(640, 360, times);
  for (size_t i = 0; i < times.size(); ++i) {
    const auto want = keyed->Detect({}, pictures[i]);
    EXPECT_EQ(want.size(), SceneBoxes(640, 360, times[i]).size()) << times[i] << " s";
    EXPECT_EQ(Describe(joined->Detect({}, pictures[i])), Describe(want)) << times[i] << " s";
  }
}

}  // namespace
}  // namespace tavrel::testkit

#include "analysis/vision_setup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "analysis/vision_testing.h"
#include "testkit/scoped_env.h"
#include "testkit/tempdir.h"
#include "vision/runtime/runtime_testing.h"
#include "vision/xcam/track_json.h"

namespace tavrel::analysis {
namespace {

namespace fs = std::filesystem;

// A models folder of stand-ins, made once and copied for each test so a
// test can break its own copy.
const fs::path& Pristine() {
  static const testkit::TempDir dir;  // removed at exit
  static const bool written = (testing::WriteVisionModels(dir.path()), true);
  (void)written;
  return dir.path();
}

class VisionSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVREL_REQUIRE_ORT(lib);
    lib_ = lib;
    fs::copy(Pristine(), dir_.path() / "models", fs::copy_options::recursive);
    env_.Set("TAVREL_ORT_LIB", lib_);
    cfg_.models_dir = (dir_.path() / "models").string();
  }
  fs::path Models() const { return dir_.path() / "models"; }
  // Replaces a model file with a few bytes of its start.
  void Truncate(const std::string& file) {
    const fs::path p = Models() / file;
    fs::resize_file(p, 64);
  }
  void Remove(const std::string& file) { ASSERT_TRUE(fs::remove(Models() / file)) << file; }
  void Replace(const std::string& file, const fs::path& from) {
    fs::copy_file(from, Models() / file, fs::copy_options::overwrite_existing);
  }
  // The Unavailable LoadVision throws; fails the test when it succeeds.
  std::pair<std::string, std::string> Refusal() {
    try {
      LoadVision(cfg_);
    } catch (const Unavailable& u) {
      EXPECT_EQ(std::string(u.what()), "analysis unavailable: " + u.reason() + ": " + u.detail());
      return {u.reason(), u.detail()};
    }
    ADD_FAILURE() << "LoadVision succeeded";
    return {};
  }
  size_t OpenSessions() { return vision::runtime::Load(lib_).OpenSessions(); }
  void HideFFmpeg() {
    env_.Set("TAVREL_FFMPEG", std::nullopt);
    env_.Set("PATH", (dir_.path() / "empty").string());
  }

  std::string lib_;
  testkit::TempDir dir_;
  testkit::ScopedEnv env_;
  VisionConfig cfg_;
};

TEST_F(VisionSetupTest, LoadsEveryModelWithPose) {
  const size_t before = OpenSessions();
  auto v = LoadVision(cfg_);
  ASSERT_TRUE(v->detector && v->face_detector && v->face_embedder && v->faces && v->pose);
  EXPECT_EQ(v->pose_why, "");
  EXPECT_EQ(v->provider, "cpu");
  EXPECT_EQ(v->runtime, vision::runtime::Load(lib_).Version());
  EXPECT_TRUE(fs::path(v->ffmpeg).is_absolute()) << v->ffmpeg;
  EXPECT_EQ(v->models_dir(), cfg_.models_dir);
  // The person finder is installed: the analyzer can tie faces to people.
  const img::RGB pic = img::RGB::Black(64, 48);
  EXPECT_NO_THROW(v->faces->AnalyzeSelect(pic));
  LookDescriber* d = v->GetLookDescriber();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d, v->GetLookDescriber());
  EXPECT_FALSE(d->HasDeep());
  v->Close();
  EXPECT_EQ(OpenSessions(), before);
  v->Close();  // idempotent
}

// Each row breaks one more thing than the reason it expects, so the order
// of the checks shows.
TEST_F(VisionSetupTest, RefusalsFollowTheirPrecedence) {
  const fs::path text = dir_.path() / "libonnxruntime.so.1";
  std::ofstream(text) << "not a library\n";
  struct Case {
    const char* name;
    std::function<void()> breaks;
    std::string reason, detail;
  };
  const std::vector<Case> cases = {
      {"disabled beats everything",
       [&] {
         cfg_.disabled = true;
         HideFFmpeg();
         env_.Set("TAVREL_ORT_LIB", std::nullopt);
         Remove("yolox_s.onnx");
       },
       "disabled", "analysis turned off"},
      {"no ffmpeg beats a missing runtime and models",
       [&] {
         HideFFmpeg();
         env_.Set("TAVREL_ORT_LIB", std::nullopt);
         Remove("yolox_s.onnx");
       },
       "ffmpeg_missing", "install ffmpeg or set TAVREL_FFMPEG"},
      {"a refused provider beats a missing runtime",
       [&] {
         cfg_.provider = "gpu";
         env_.Set("TAVREL_ORT_LIB", std::nullopt);
       },
       "runtime_error", "runtime: unknown execution provider \"gpu\""},
      {"no runtime library", [&] { env_.Set("TAVREL_ORT_LIB", std::nullopt); }, "runtime_missing",
       "run `tavrel models fetch`"},
      {"a library other than the one loaded (the fresh-process test below tries a text file)",
       [&] {
         env_.Set("TAVREL_ORT_LIB", text.string());
         Remove("yolox_s.onnx");
       },
       "runtime_error", "ONNX Runtime did not load from libonnxruntime.so.1"},
      {"an unknown face model beats missing files",
       [&] {
         cfg_.face_model = "facenet";
         Remove("yolox_s.onnx");
       },
       "model_error", "face: unknown embedding model \"facenet\""},
      {"the detector is named before the embedder",
       [&] {
         Remove("yolox_s.onnx");
         Remove("adaface_ir101_webface12m.onnx");
       },
       "models_missing", "yolox_s is not fetched: run `tavrel models fetch`"},
      {"a missing face detector", [&] { Remove("scrfd_10g_bnkps.onnx"); }, "models_missing",
       "scrfd_10g is not fetched: run `tavrel models fetch`"},
      {"a models folder that is a file",
       [&] {
         const fs::path f = dir_.path() / "models.txt";
         std::ofstream(f) << "x";
         cfg_.models_dir = f.string();
       },
       "models_missing", "yolox_s is not fetched: run `tavrel models fetch`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScopedEnv undo;  // restored by env_ at the end; each row starts from the working set-up
    const VisionConfig saved = cfg_;
    env_.Set("TAVREL_ORT_LIB", lib_);
    fs::remove_all(Models());
    fs::copy(Pristine(), Models(), fs::copy_options::recursive);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    const char* ff = std::getenv("TAVREL_FFMPEG");
    const std::optional<std::string> ffmpeg = ff ? std::optional<std::string>(ff) : std::nullopt;
    c.breaks();
    const size_t open = OpenSessions();
    EXPECT_EQ(Refusal(), std::make_pair(c.reason, c.detail));
    EXPECT_EQ(OpenSessions(), open) << "a refusal left a model open";
    cfg_ = saved;
    env_.Set("PATH", path);
    env_.Set("TAVREL_FFMPEG", ffmpeg);
  }
}

// Models that open badly close what was opened before them; the detail
// carries the inner error.
TEST_F(VisionSetupTest, ModelFailuresCloseWhatWasOpened) {
  // A detector whose input is not square, a face detector of the wrong
  // output count, an embedder cut short.
  struct Case {
    const char* name;
    std::function<void()> breaks;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"truncated detector", [&] { Truncate("yolox_s.onnx"); }, "detector: "},
      {"detector of the wrong shape", [&] { Replace("yolox_s.onnx", Models() / "not_square.onnx"); },
       "detector: detect: "},
      {"face detector of the wrong outputs",
       [&] { Replace("scrfd_10g_bnkps.onnx", Models() / "scrfd_no_keypoints.onnx"); }, "face detector: "},
      {"truncated embedder", [&] { Truncate("adaface_ir101_webface12m.onnx"); }, "face embedder: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Models());
    fs::copy(Pristine(), Models(), fs::copy_options::recursive);
    c.breaks();
    const size_t open = OpenSessions();
    const auto [reason, detail] = Refusal();
    EXPECT_EQ(reason, "model_error");
    EXPECT_EQ(detail.rfind(c.prefix, 0), 0u) << detail;
    EXPECT_GT(detail.size(), c.prefix.size()) << "the inner detail is missing";
    EXPECT_EQ(OpenSessions(), open) << "a refusal left a model open";
  }
}

TEST_F(VisionSetupTest, PoseNeverRefusesTheSetUp) {
  size_t without_pose = 0;  // sessions of a set-up without pose
  {
    cfg_.pose = "off";
    const size_t open = OpenSessions();
    auto v = LoadVision(cfg_);
    without_pose = OpenSessions() - open;
    EXPECT_EQ(v->pose, nullptr);
    EXPECT_EQ(v->pose_why, "pose_off");
    // Without a pose estimator the describer still gives the appearance
    // vector and the colourless mark, and nothing a pose would give.
    LookDescriber* d = v->GetLookDescriber();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(v->LoadLook());
    const img::RGB pic = img::RGB::Black(320, 240);
    const look::Look l = d->Describe(pic, 1, img::Rect{100, 20, 180, 220});
    EXPECT_EQ(l.sample.deep.size(), xcam::kDeepValues);
    EXPECT_TRUE(l.sample.gray);
    EXPECT_TRUE(l.sample.facing.empty() && l.sample.colour.empty() && l.sample.shape.empty());
    EXPECT_TRUE(l.keypoints.empty());
    EXPECT_EQ(l.error, nullptr);
  }
  cfg_.pose = "";
  {
    Remove("rtmpose_t_body7_256x192.onnx");
    auto v = LoadVision(cfg_);
    EXPECT_EQ(v->pose, nullptr);
    EXPECT_EQ(v->pose_why, "pose_model_missing");
    EXPECT_NE(v->detector, nullptr);
  }
  {
    fs::copy_file(Pristine() / "rtmpose_t_body7_256x192.onnx", Models() / "rtmpose_t_body7_256x192.onnx");
    Truncate("rtmpose_t_body7_256x192.onnx");
    const size_t open = OpenSessions();
    auto v = LoadVision(cfg_);
    EXPECT_EQ(v->pose, nullptr);
    EXPECT_EQ(v->pose_why, "pose_model_error");
    EXPECT_EQ(OpenSessions(), open + without_pose) << "the failed pose model stayed open";
  }
}

TEST_F(VisionSetupTest, LoadLookWaitsForTheModelAndOpensItOnce) {
  const fs::path reid = Models() / "dinov2_small.onnx";
  fs::rename(reid, dir_.path() / "dinov2_small.onnx");
  const size_t before = OpenSessions();
  auto v = LoadVision(cfg_);
  LookDescriber* d = v->GetLookDescriber();
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(v->LoadLook());
  EXPECT_FALSE(d->HasDeep());
  // A person-sized box of a coloured picture: without the appearance model
  // the sample has no deep vector.
  img::RGB pic = img::RGB::Black(320, 240);
  for (size_t i = 0; i < pic.pix().size(); i += 3) pic.mutable_pix()[i] = uint8_t(40 + (i / 3) % 200);
  const img::Rect box{100, 20, 180, 220};
  EXPECT_TRUE(d->Describe(pic, 1, box).sample.deep.empty());
  fs::rename(dir_.path() / "dinov2_small.onnx", reid);

  const size_t open = OpenSessions();
  std::atomic<int> go{0}, loaded{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 8; ++i)
    racers.emplace_back([&] {
      go.fetch_add(1);
      while (go.load() < 8) std::this_thread::yield();
      if (v->LoadLook()) loaded.fetch_add(1);
    });
  for (auto& t : racers) t.join();
  EXPECT_EQ(loaded.load(), 8);
  EXPECT_EQ(OpenSessions(), open + 1) << "the appearance model was opened more than once";
  EXPECT_TRUE(d->HasDeep());
  EXPECT_FALSE(d->Describe(pic, 2, box).sample.deep.empty()) << "the describer did not take up the loaded model";
  EXPECT_TRUE(v->LoadLook());
  v->Close();
  EXPECT_EQ(OpenSessions(), before);
}

}  // namespace
}  // namespace tavrel::analysis

namespace tavrel::analysis {
namespace {

// One ONNX Runtime per process: a text file as the library is tried in a
// fresh copy of this program (a "threadsafe" death test starts it again),
// where the loader itself refuses it.
TEST(VisionSetupFreshTest, ATextFileAsTheLibraryIsARuntimeError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testkit::TempDir tmp;
  const fs::path text = tmp.path() / "libonnxruntime.so.1";
  std::ofstream(text) << "not a library\n";
  EXPECT_EXIT(
      {
        setenv("TAVREL_ORT_LIB", text.c_str(), 1);
        int code = 0;
        // With the models, and without them (where the library is only probed).
        for (const fs::path& models : {testing::SharedVisionModels(), tmp.path() / "none"}) {
          VisionConfig cfg;
          cfg.models_dir = models.string();
          try {
            LoadVision(cfg);
            code = 1;
          } catch (const Unavailable& u) {
            if (u.reason() != "runtime_error" || u.detail() != "ONNX Runtime did not load from libonnxruntime.so.1")
              code = 1;
          }
        }
        fs::remove_all(tmp.path());  // exit leaves this child's locals standing
        std::exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

bool Mapped(const std::string& lib) {
  std::ifstream maps("/proc/self/maps");
  const std::string text((std::istreambuf_iterator<char>(maps)), {});
  return text.find(fs::canonical(lib).string()) != std::string::npos;
}

// A hub whose models are not fetched opens no session, so it keeps none of
// the library's pages; once they are fetched the library is loaded.
TEST(VisionSetupFreshTest, WithoutModelsTheLibraryIsCheckedButNotKept) {
  TAVREL_REQUIRE_ORT(lib);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testkit::TempDir tmp;
  EXPECT_EXIT(
      {
        VisionConfig cfg;
        cfg.models_dir = (tmp.path() / "none").string();
        std::string reason;
        try {
          LoadVision(cfg);
        } catch (const Unavailable& u) {
          reason = u.reason();
        }
        const bool kept_none = reason == "models_missing" && !Mapped(lib);
        cfg.models_dir = testing::SharedVisionModels().string();
        const bool loads = LoadVision(cfg) != nullptr && Mapped(lib);
        fs::remove_all(tmp.path());
        std::exit(kept_none && loads ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavrel::analysis

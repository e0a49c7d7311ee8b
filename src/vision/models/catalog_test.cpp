#include "vision/models/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/error.h"
#include "vision/models/fetch.h"
#include "vision/runtime/runtime_testing.h"

namespace tavrel::vision::models {
namespace {

using runtime::testing::ErrorOf;
using ::testing::ElementsAre;

std::vector<std::string> NamesOf(const std::vector<Asset>& assets) {
  std::vector<std::string> names;
  for (const Asset& a : assets) names.push_back(a.name);
  return names;
}

TEST(Catalog, RowsAndRuntime) {
  const auto& c = Catalog();
  ASSERT_EQ(c.size(), 16u);
  EXPECT_EQ(c.front().name, "rtmpose_t");
  EXPECT_EQ(c.back().name, "onnxruntime");
  EXPECT_EQ(c.back().file, "libonnxruntime.so.1.32.0");
  EXPECT_EQ(c.back().Want(), c.back().sha256);  // no member digest
  auto r50 = Lookup("arcface_r50");
  auto det = Lookup("scrfd_10g");
  ASSERT_TRUE(r50 && det);
  EXPECT_EQ(r50->url, det->url);
  EXPECT_EQ(r50->Want(), "4c06341c33c2ca1f86781dab0e829f88ad5b64be9fba56e56bc9ebdefc619e43");
  EXPECT_EQ(Lookup("adaface_ir101_fp16")->fp16_of, "adaface_ir101");
  EXPECT_FALSE(Lookup("nope"));
  for (const Asset& a : c) EXPECT_EQ(a.sha256.size(), 64u) << a.name;
}

TEST(Catalog, Selection) {
  EXPECT_THAT(NamesOf(SelectAssets(Catalog(), {})),
              ElementsAre("rtmpose_t", "yolox_s", "yunet", "scrfd_10g", "adaface_ir101", "adaface_ir101_fp16", "onnxruntime"));
  EXPECT_EQ(SelectAssets(Catalog(), {"all"}).size(), Catalog().size());
  EXPECT_THAT(NamesOf(SelectAssets(Catalog(), {"yunet", "sface"})), ElementsAre("yunet", "sface"));
  EXPECT_EQ(ErrorOf([] { SelectAssets(Catalog(), {"all", "yolox_s"}); }), "models: unknown asset \"all\"");
  EXPECT_EQ(ErrorOf([] { SelectAssets(Catalog(), {"yolox_s", "yolo"}); }), "models: unknown asset \"yolo\"");
}

TEST(Catalog, PathsAndEnvironment) {
  EXPECT_EQ(ErrorOf([] { Path("/m", "x"); }), "models: unknown asset \"x\"");
  EXPECT_EQ(ErrorOf([] { Path("/nonexistent/m", "yunet"); }),
            "models: face_detection_yunet_2023mar.onnx is not in /nonexistent/m (run `tavrel models fetch`)");
  setenv("TAVREL_ORT_LIB", "/does/not/exist.so", 1);
  EXPECT_EQ(RuntimeLibrary("/m"), "/does/not/exist.so");
  unsetenv("TAVREL_ORT_LIB");
  EXPECT_THAT(ErrorOf([] { RuntimeLibrary("/nonexistent/m"); }), ::testing::HasSubstr("libonnxruntime.so.1.32.0 is not in"));
  setenv("TAVREL_MODELS", "/custom/models", 1);
  EXPECT_EQ(DefaultDir(), "/custom/models");
  unsetenv("TAVREL_MODELS");
  setenv("XDG_CACHE_HOME", "/cache", 1);
  EXPECT_EQ(DefaultDir(), "/cache/tavrel/models");
}

}  // namespace
}  // namespace tavrel::vision::models

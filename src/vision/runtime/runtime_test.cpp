#include "vision/runtime/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/error.h"
#include "vision/runtime/runtime_testing.h"

namespace tavrel::vision::runtime {
namespace {

using ::testing::HasSubstr;

void RequireOrt() {
  TAVREL_REQUIRE_ORT(lib);
  FAIL() << "found " << lib;
}

// Without the library a vision test fails, naming the path it tried and
// how to get the library; it does not skip.
TEST(RequireOrt, FailsClearlyWhenTheLibraryIsMissing) {
  const char* set = std::getenv("TAVREL_ORT_LIB");
  const std::string before = set != nullptr ? set : "";
  setenv("TAVREL_ORT_LIB", "/nonexistent/libonnxruntime.so.1", 1);
  EXPECT_FATAL_FAILURE(RequireOrt(), "ONNX Runtime is missing: no library at /nonexistent/libonnxruntime.so.1");
  EXPECT_FATAL_FAILURE(RequireOrt(), "Run scripts/setup");
  if (set != nullptr) {
    setenv("TAVREL_ORT_LIB", before.c_str(), 1);
  } else {
    unsetenv("TAVREL_ORT_LIB");
  }
}

TEST(Load, SamePathGivesTheSameRuntime) {
  TAVREL_REQUIRE_ORT(lib);
  Runtime& a = Load(lib);
  Runtime& b = Load(lib);
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.LibraryPath(), lib);
  EXPECT_EQ(a.Version(), "1.30.0");
  EXPECT_THAT(a.Providers(), ::testing::Contains("CPUExecutionProvider"));
}

TEST(Load, RefusesASecondLibraryEvenACopy) {
  TAVREL_REQUIRE_ORT(lib);
  Load(lib);
  const auto copy = std::filesystem::temp_directory_path() / ("ort-copy-" + std::to_string(getpid()) + ".so");
  std::filesystem::copy_file(lib, copy, std::filesystem::copy_options::overwrite_existing);
  try {
    Load(copy.string());
    ADD_FAILURE() << "second library loaded";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "runtime: a different ONNX Runtime library is already loaded in this process");
  }
  std::filesystem::remove(copy);
}

TEST(Load, EmptyStatusMessage) {
  TAVREL_REQUIRE_ORT(lib);
  Runtime& rt = Load(lib);
  // CreateStatus sits at place 0 of the API table.
  auto create_status = reinterpret_cast<ort::Status* (*)(int, const char*)>(static_cast<void* const*>(rt.api())[0]);
  try {
    rt.Check(create_status(1, ""));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "onnxruntime: ");
  }
  try {
    rt.Check(create_status(1, "bad thing"));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "onnxruntime: bad thing");
  }
  EXPECT_NO_THROW(rt.Check(nullptr));
}

// Loads that must fail need a process with no library loaded yet: each runs
// in a fresh copy of the test program.
void ExpectLoadFails(const std::string& path) {
  try {
    Load(path);
  } catch (const Error& e) {
    fprintf(stderr, "%s\n", e.what());
    std::exit(0);
  }
  std::exit(1);
}

class LoadDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LoadDeathTest, TooOldLibrary) {
  EXPECT_EXIT(ExpectLoadFails(TAVREL_TEST_OLD_ORT), ::testing::ExitedWithCode(0),
              "runtime: ONNX Runtime 1.2.3 is older than C API level 17");
}

TEST_F(LoadDeathTest, NotALibrary) {
  const std::string path = TAVREL_TESTDATA "/make_models.py";
  EXPECT_EXIT(ExpectLoadFails(path), ::testing::ExitedWithCode(0), "runtime: load " + path + ": .*");
}

TEST_F(LoadDeathTest, MissingLibrary) {
  EXPECT_EXIT(ExpectLoadFails("/nonexistent/libonnxruntime.so.1"), ::testing::ExitedWithCode(0),
              "runtime: load /nonexistent/libonnxruntime.so.1: .*No such file");
}

}  // namespace
}  // namespace tavrel::vision::runtime

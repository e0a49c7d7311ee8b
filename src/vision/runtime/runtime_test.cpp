#include "vision/runtime/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/error.h"
#include "vision/runtime/runtime_testing.h"

namespace tavrel::vision::runtime {
namespace {

using ::testing::HasSubstr;
using testing::ErrorOf;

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

// The arena's functions are taken from the API table by place: each is
// checked by an answer only it gives.
TEST(Load, TheArenaFunctionsSitAtTheirPlaces) {
  TAVREL_REQUIRE_ORT(lib);
  Runtime& rt = Load(lib);
  const ort::Api& f = rt.f();
  ort::ArenaCfg* cfg = nullptr;
  // The growth strategy is the second argument: 0 and 1 are the only ones.
  EXPECT_EQ(ErrorOf([&] { rt.Check(f.createArenaCfg(0, 2, -1, -1, &cfg)); }),
            "onnxruntime: Invalid configuration value was provided.");
  rt.Check(f.createArenaCfg(0, 1, -1, -1, &cfg));
  std::unique_ptr<ort::ArenaCfg, void (*)(ort::ArenaCfg*)> release(cfg, f.releaseArenaCfg);
  // CreateMemoryInfo sits at place 68.
  auto create_info = reinterpret_cast<ort::Status* (*)(const char*, int, int, int, ort::MemoryInfo**)>(
      static_cast<void* const*>(rt.api())[68]);
  ort::MemoryInfo* gpu = nullptr;
  rt.Check(create_info("Cuda", 1, 0, 0, &gpu));
  EXPECT_EQ(ErrorOf([&] { rt.Check(f.createAndRegisterAllocator(rt.env(), gpu, cfg)); }),
            "onnxruntime: Only CPU devices are supported. Please call CreateAndRegisterAllocatorV2() for other "
            "device.");
  // ReleaseMemoryInfo sits at place 94.
  reinterpret_cast<void (*)(ort::MemoryInfo*)>(static_cast<void* const*>(rt.api())[94])(gpu);
}

// The run options' functions: a run's setting refuses an empty key with
// the library's config text, which only the two config-entry functions give.
TEST(Load, TheRunOptionFunctionsSitAtTheirPlaces) {
  TAVREL_REQUIRE_ORT(lib);
  Runtime& rt = Load(lib);
  const ort::Api& f = rt.f();
  ort::RunOptions* options = nullptr;
  rt.Check(f.createRunOptions(&options));
  ASSERT_NE(options, nullptr);
  std::unique_ptr<ort::RunOptions, void (*)(ort::RunOptions*)> release(options, f.releaseRunOptions);
  EXPECT_EQ(ErrorOf([&] { rt.Check(f.addRunConfigEntry(options, "", "1")); }), "onnxruntime: Config key is empty or longer than maximum length 1024");
  rt.Check(f.addRunConfigEntry(options, "memory.enable_memory_arena_shrinkage", "cpu:0"));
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

bool Mapped(const std::string& lib) {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find(std::filesystem::canonical(lib).string()) != std::string::npos;
}

// A probe that passes keeps none of the library's pages, and a later Load
// still maps it.
TEST_F(LoadDeathTest, AProbeUnmapsTheLibraryItChecked) {
  TAVREL_REQUIRE_ORT(lib);
  EXPECT_EXIT(
      {
        Probe(lib);
        const bool unmapped = !Mapped(lib);
        const bool loads = Load(lib).Version() == "1.30.0" && Mapped(lib);
        Probe(lib);  // loaded already: returns, keeps it
        std::_Exit(unmapped && loads && Mapped(lib) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

std::string LoadError(void (*load)(const std::string&), const std::string& path) {
  try {
    load(path);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// Exits 0 when each way to fail gives the same message from Probe as from
// Load, and a probe of another path after a load is refused.
void ProbeFailuresAsLoads(const std::string& lib) {
  const std::string cases[] = {TAVREL_TEST_OLD_ORT, TAVREL_TESTDATA "/make_models.py",
                               "/nonexistent/libonnxruntime.so.1"};
  for (const std::string& path : cases) {
    const std::string probed = LoadError(Probe, path);
    const std::string loaded = LoadError([](const std::string& p) { Load(p); }, path);
    fprintf(stderr, "%s\n", probed.c_str());
    if (probed.empty() || probed != loaded) std::_Exit(1);
  }
  Load(lib);
  const std::string other = LoadError(Probe, TAVREL_TEST_OLD_ORT);
  std::_Exit(other == "runtime: a different ONNX Runtime library is already loaded in this process" ? 0 : 1);
}

// A probe fails with the very message Load gives, for each way to fail.
TEST_F(LoadDeathTest, AProbeFailsAsLoadDoes) {
  TAVREL_REQUIRE_ORT(lib);
  EXPECT_EXIT(ProbeFailuresAsLoads(lib), ::testing::ExitedWithCode(0), "older than C API level 17");
}

}  // namespace
}  // namespace tavrel::vision::runtime

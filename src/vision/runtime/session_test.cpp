#include "vision/runtime/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/error.h"
#include "vision/runtime/runtime_testing.h"

namespace tavrel::vision::runtime {
namespace {

using testing::ErrorOf;
using testing::HeapInUse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Model;

TEST(ParseProvider, Names) {
  EXPECT_EQ(ParseProvider(""), "auto");
  for (const char* name : {"cpu", "auto", "coreml", "directml", "openvino"}) EXPECT_EQ(ParseProvider(name), name);
  EXPECT_EQ(ErrorOf([] { ParseProvider("CPU"); }), "runtime: unknown execution provider \"CPU\"");
}

TEST(AutoProvider, DirectMLOnlyWhenListed) {
  EXPECT_EQ(AutoProvider({"CPUExecutionProvider"}), "cpu");
  EXPECT_EQ(AutoProvider({"DmlExecutionProvider", "CPUExecutionProvider"}), "directml");
  EXPECT_EQ(AutoProvider({"CoreMLExecutionProvider", "CPUExecutionProvider"}), "cpu");
}

TEST(CoreMLCacheKey, DependsOnModelAndFreeDims) {
  const std::string key = CoreMLCacheKey("model", {{"batch", 1}, {"h", 224}});
  EXPECT_EQ(key.size(), 16u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(CoreMLCacheKey("model", {{"h", 224}, {"batch", 1}}), key);
  EXPECT_NE(CoreMLCacheKey("model2", {{"batch", 1}, {"h", 224}}), key);
  EXPECT_NE(CoreMLCacheKey("model", {{"batch", 2}, {"h", 224}}), key);
}

TEST(BufferPool, KeepsOnlyExactBuffers) {
  BufferPool pool;
  std::vector<float> exact(4, 7.0f);
  exact.shrink_to_fit();
  pool.Give(std::move(exact));
  EXPECT_THAT(pool.Take(4), ElementsAre(7, 7, 7, 7));  // reused as it was
  std::vector<float> roomy;
  roomy.reserve(8);
  roomy.assign(4, 7.0f);
  pool.Give(std::move(roomy));
  EXPECT_THAT(pool.Take(4), ElementsAre(0, 0, 0, 0));  // a new one
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVREL_REQUIRE_ORT(lib);
    rt_ = &Load(lib);
  }
  Runtime* rt_ = nullptr;
};

TEST_F(SessionTest, AutoIsCPUOnThisLibrary) {
  auto s = NewSession(*rt_, Model("add"));
  EXPECT_EQ(s->provider(), "cpu");
  EXPECT_EQ(s->FallbackReason(), "");
  EXPECT_FALSE(HasAccelerator(*rt_));
  EXPECT_EQ(s->name(), Model("add"));
}

TEST_F(SessionTest, AcceleratorFallsBackToCPUWithReason) {
  auto s = NewSession(*rt_, Model("add"), {.provider = "directml"});
  EXPECT_EQ(s->provider(), "cpu");
  EXPECT_THAT(s->FallbackReason(), StartsWith("provider directml: onnxruntime: "));
  auto unknown = NewSession(*rt_, Model("add"), {.provider = "tpu"});
  EXPECT_EQ(unknown->provider(), "cpu");
  EXPECT_EQ(unknown->FallbackReason(), "unknown execution provider \"tpu\"");
}

TEST_F(SessionTest, OpenFailures) {
  const std::string junk = testing::ModelDir() / "junk.onnx";
  std::ofstream(junk) << "not a model";
  EXPECT_THAT(ErrorOf([&] { NewSession(*rt_, junk); }), StartsWith("runtime: " + junk + ": provider cpu: onnxruntime: "));
  EXPECT_THAT(ErrorOf([&] { NewSession(*rt_, junk, {.provider = "directml"}); }),
              StartsWith("runtime: " + junk + ": provider cpu: onnxruntime: "));
  EXPECT_THAT(ErrorOf([&] { NewSession(*rt_, "/nonexistent/m.onnx"); }), StartsWith("runtime: read model: "));
  const std::string empty = testing::ModelDir() / "empty.onnx";
  std::ofstream(empty).close();
  EXPECT_THAT(ErrorOf([&] { NewSession(*rt_, empty); }), StartsWith("runtime: " + empty + ": "));
}

TEST_F(SessionTest, DescribesInputsAndOutputs) {
  auto s = NewSession(*rt_, Model("int_out"));
  ASSERT_EQ(s->Inputs().size(), 1u);
  EXPECT_EQ(s->Inputs()[0].name, "x");
  EXPECT_THAT(s->Inputs()[0].shape, ElementsAre(-1, 3));
  EXPECT_TRUE(s->Inputs()[0].is_float);
  EXPECT_EQ(s->Outputs()[0].name, "y");
  EXPECT_FALSE(s->Outputs()[0].is_float);
}

TEST_F(SessionTest, RunsAndRecordsStats) {
  auto s = NewSession(*rt_, Model("add"), {.threads = 1, .config = {{"session.intra_op.allow_spinning", "1"}}});
  Tensor x{{2, 3}, {0, 0, 0, 10, 20, 30}};
  auto out = s->Run({x});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_THAT(out[0].shape, ElementsAre(2, 3));
  EXPECT_THAT(out[0].data, ElementsAre(1, 2, 3, 11, 22, 33));
  s->Recycle(std::move(out));
  Stats st = s->GetStats();
  EXPECT_EQ(st.calls, 1u);
  EXPECT_EQ(st.items, 2u);
  EXPECT_EQ(st.errors, 0u);
}

TEST_F(SessionTest, InputChecks) {
  auto s = NewSession(*rt_, Model("add"));
  std::vector<int64_t> shape{2, 3};
  std::vector<float> five(5);
  EXPECT_EQ(ErrorOf([&] { s->Run({TensorRef(shape, five)}); }), "runtime: input 0: shape [2 3] does not match 5 values");
  std::vector<int64_t> zero{0, 3};
  EXPECT_EQ(ErrorOf([&] { s->Run({TensorRef(zero, {})}); }), "runtime: input 0: shape [0 3] does not match 0 values");
  Tensor x{{1, 3}, {1, 2, 3}};
  EXPECT_EQ(ErrorOf([&] { s->Run({x, x}); }), "runtime: model takes 1 inputs, got 2");
  EXPECT_EQ(s->GetStats().errors, 0u);  // refused before the library saw them

  Tensor wide{{1, 4}, {1, 2, 3, 4}};
  EXPECT_THAT(ErrorOf([&] { s->Run({wide}); }), StartsWith("onnxruntime: "));
  EXPECT_EQ(s->GetStats().errors, 1u);
}

TEST_F(SessionTest, NonFloatOutputFails) {
  auto s = NewSession(*rt_, Model("int_out"));
  Tensor x{{1, 3}, {1, 2, 3}};
  EXPECT_EQ(ErrorOf([&] { s->Run({x}); }), "runtime: output \"y\" is not float32");
  EXPECT_EQ(s->GetStats().errors, 1u);
}

TEST_F(SessionTest, ZeroSizedOutput) {
  auto s = NewSession(*rt_, Model("empty_out"));
  Tensor x{{2, 3}, {1, 2, 3, 4, 5, 6}};
  auto out = s->Run({x});
  EXPECT_THAT(out[0].shape, ElementsAre(2, 0));
  EXPECT_TRUE(out[0].data.empty());
}

size_t ProcessThreads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Sessions without a thread count of their own run on the environment's
// one pool, so the hub's dozen models do not each bring a thread per core;
// a session that asks for threads still gets its own.
TEST_F(SessionTest, SessionsShareTheEnvironmentsThreadPool) {
  std::vector<std::unique_ptr<Session>> shared;
  shared.push_back(NewSession(*rt_, Model("add")));
  Tensor x{{1, 3}, {1, 2, 3}};
  const size_t before = ProcessThreads();
  for (int i = 0; i < 6; ++i) shared.push_back(NewSession(*rt_, Model("add")));
  for (auto& s : shared) s->Recycle(s->Run({x}));
  EXPECT_EQ(ProcessThreads(), before);

  auto own = NewSession(*rt_, Model("add"), {.threads = 3});
  own->Recycle(own->Run({x}));
  EXPECT_EQ(ProcessThreads(), before + 2);  // the caller is the third
}

// The shared pool comes with the first session: a hub whose models are not
// fetched loads the library but keeps no idle pool. In a fresh process, as
// the others tests already opened sessions in this one.
TEST(SessionDeathTest, TheSharedPoolComesWithTheFirstSession) {
  TAVREL_REQUIRE_ORT(lib);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const size_t before = ProcessThreads();
        Runtime& rt = Load(lib);
        const size_t loaded = ProcessThreads();
        auto s = NewSession(rt, Model("add"));
        std::_Exit(loaded == before && ProcessThreads() > before ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Sessions keep their runs' intermediate tensors in the environment's one
// arena: two sessions run one after the other hold one run's worth, where
// arenas of their own (the library's default) hold a run's worth each.
TEST_F(SessionTest, SessionsRunInOneSharedArena) {
  constexpr size_t kMiddle = testing::kWideMiddleBytes;
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "arenas of their own" : "the shared arena");
    SessionOptions opt;
    if (own) opt.config = {{"session.use_env_allocators", "0"}};
    auto a = NewSession(*rt_, Model("wide_middle"), opt);
    auto b = NewSession(*rt_, Model("wide_middle"), opt);
    const size_t before = HeapInUse();
    for (Session* s : {a.get(), b.get()}) {
      Tensor x{{1, 1}, {0.5f}};
      auto out = s->Run({x});
      ASSERT_EQ(out.size(), 1u);
      EXPECT_FLOAT_EQ(out[0].data[0], 0.5f * 4096 * 4096);
      s->Recycle(std::move(out));
    }
    const size_t held = HeapInUse() - std::min(HeapInUse(), before);
    if (own) {
      EXPECT_GE(held, 2 * kMiddle);
    } else {
      EXPECT_LT(held, kMiddle * 3 / 2);
    }
  }
}

// A run made once, such as a warm-up, leaves none of its intermediate
// tensors in the arena, where a plain run keeps them for the next; the two
// give the same result.
TEST_F(SessionTest, ARunAndReleaseHandsTheArenaBack) {
  constexpr size_t kMiddle = testing::kWideMiddleBytes;
  auto s = NewSession(*rt_, Model("wide_middle"));
  const Tensor x{{1, 1}, {0.5f}};
  const TensorRef in[] = {x};
  auto plain = s->Run(in);
  const float want = plain.at(0).data.at(0);
  s->Recycle(std::move(plain));
  const size_t kept = HeapInUse();
  auto released = s->RunAndRelease(in);
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].data.at(0), want);
  s->Recycle(std::move(released));
  EXPECT_LT(HeapInUse() + kMiddle * 9 / 10, kept);
}

// An optimised model keeps its large bias in its weights file, opens only
// with that file, and reads a bias given in its place where it lies: a
// change to it shows in the next run. The bytes' owner goes with the close.
TEST_F(SessionTest, AnOptimizedModelRunsOnTheWeightsGiven) {
  const OptimizedModel m = Optimize(*rt_, Model("big_bias"));
  ASSERT_EQ(m.weights.size(), 1024 * sizeof(float));
  std::vector<float> bias(1024);
  std::memcpy(bias.data(), m.weights.data(), m.weights.size());
  EXPECT_EQ(bias[0], 0.0f);
  EXPECT_EQ(bias[1023], 1023.0f);
  EXPECT_THAT(ErrorOf([&] { NewOptimizedSession(*rt_, "biased", m.model, m.weights_name, "", {}); }),
              StartsWith("runtime: biased: "));

  auto owned = std::make_shared<std::vector<float>>(1024, 2.0f);
  SessionOptions opt;
  opt.initializers = {{"bias", 1, {1, 1024}, std::as_bytes(std::span(*owned))}};
  opt.keep = owned;
  auto s = NewOptimizedSession(*rt_, "biased", m.model, m.weights_name, m.weights, opt);
  opt = {};
  EXPECT_EQ(s->name(), "biased");
  EXPECT_EQ(s->provider(), "cpu");
  const Tensor x{{1, 1024}, std::vector<float>(1024, 1.0f)};
  EXPECT_EQ(s->Run({x}).at(0).data.at(1023), 3.0f);
  (*owned)[1023] = 5.0f;
  EXPECT_EQ(s->Run({x}).at(0).data.at(1023), 6.0f);
  EXPECT_EQ(owned.use_count(), 2);
  s->Close();
  EXPECT_EQ(owned.use_count(), 1);
}

TEST_F(SessionTest, CloseEndsRunsAndLeavesTheSessionSet) {
  const size_t before = rt_->OpenSessions();
  auto s = NewSession(*rt_, Model("add"));
  EXPECT_EQ(rt_->OpenSessions(), before + 1);
  s->Close();
  s->Close();
  EXPECT_EQ(rt_->OpenSessions(), before);
  Tensor x{{1, 3}, {1, 2, 3}};
  EXPECT_EQ(ErrorOf([&] { s->Run({x}); }), "runtime: session is closed");
}

}  // namespace
}  // namespace tavrel::vision::runtime

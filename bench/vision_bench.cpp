// The batcher's overhead per inference against calling the session
// directly, on one tiny model (y = x + b, 3 floats) in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "vision/models/onnx_testing.h"
#include "vision/runtime/batcher.h"
#include "vision/runtime/session.h"

namespace {

using namespace tavrel::vision;

runtime::Session* TinySession() {
  static std::unique_ptr<runtime::Session> session = [] {
    const char* env = std::getenv("TAVREL_ORT_LIB");
    auto& rt = runtime::Load(env && *env ? env : TAVREL_BENCH_ORT_LIB);
    using namespace models::testing;
    GraphSpec spec{{NodeMsg("Add", "add", {"x", "b"}, {"y"})},
                   {models::ValueInfo("x", models::kFloat32, {S("N"), D(3)}, true)},
                   {models::ValueInfo("y", models::kFloat32, {S("N"), D(3)}, true)},
                   {FloatTensor("b", {1, 3}, {1, 2, 3})}};
    const auto path = std::filesystem::temp_directory_path() / ("tavrel-bench-" + std::to_string(getpid()) + ".onnx");
    std::ofstream(path, std::ios::binary) << ModelBytes(spec);
    auto s = runtime::NewSession(rt, path.string(), {.threads = 1});
    std::filesystem::remove(path);
    return s;
  }();
  return session.get();
}

void BM_SessionRun(benchmark::State& state) {
  runtime::Session* s = TinySession();
  runtime::Tensor x{{1, 3}, {1, 2, 3}};
  for (auto _ : state) s->Recycle(s->Run({x}));
}
BENCHMARK(BM_SessionRun);

void BM_BatcherInfer(benchmark::State& state) {
  runtime::Session* s = TinySession();
  runtime::BatchOptions opt;
  opt.no_wait = true;
  runtime::Batcher b(*s, opt);
  std::vector<float> item{1, 2, 3};
  for (auto _ : state) b.Recycle(b.Infer({}, item));
}
BENCHMARK(BM_BatcherInfer);

}  // namespace

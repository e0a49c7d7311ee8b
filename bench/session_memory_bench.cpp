// What each model's inference session holds: the default analysis's models
// (the benchmarks' full-size random-weight graphs, bench/models), each opened
// in a fresh process, after the library's own pages (a first session of the
// smallest model, closed), with a CPU arena of its own (the old sessions) and
// on the environment's shared arena (the hub's). For each: the file's size,
// the resident memory the session added, what its first run added (the
// intermediate tensors one inference keeps), and the mean time of a run, the
// two sessions' runs interleaved in one process; then all six opened in one
// process, as the hub opens them, and run once each; last the face
// detector's two canvases, as two sessions of their own and as the detector
// opens them. A plain program.
// Usage: bench_session_memory [runs, default 10]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "peak_memory.h"
#include "random_graph.h"
#include "testkit/tempdir.h"
#include "vision/face/scrfd.h"
#include "vision/runtime/session.h"

namespace {

using namespace tavrel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vision::runtime::Session;

struct Model {
  const char* arch;
  const char* file;
  std::vector<int64_t> input;  // the shape of one inference of the hub
};
const Model kModels[] = {
    {"yolox_s", "yolox_s.onnx", {1, 3, 640, 640}},
    {"scrfd_10g", "scrfd_10g_bnkps.onnx", {1, 3, 640, 640}},
    {"yunet", "face_detection_yunet_2023mar.onnx", {1, 3, 640, 640}},
    {"ir101", "adaface_ir101_webface12m.onnx", {1, 3, 112, 112}},
    {"rtmpose_t", "rtmpose_t_body7_256x192.onnx", {1, 3, 256, 192}},
    {"dinov2_s", "dinov2_small.onnx", {1, 3, 224, 112}},
};
const fs::path* models_dir = nullptr;

std::vector<float> Input(const Model& m) {
  int64_t n = 1;
  for (int64_t d : m.input) n *= d;
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> pixel(0, 1);
  std::vector<float> data(static_cast<size_t>(n));
  for (float& x : data) x = pixel(rng);
  return data;
}

// own: a CPU arena of the session's own, the library's default.
std::unique_ptr<Session> Open(const Model& m, bool own) {
  auto& rt = vision::runtime::Load(TAVREL_BENCH_ORT_LIB);
  vision::runtime::SessionOptions opt;
  if (own) opt.config = {{"session.use_env_allocators", "0"}};
  return vision::runtime::NewSession(rt, (*models_dir / m.file).string(), opt);
}

// Maps the library's code and makes its environment, so that the figures
// after are the model's alone.
void WarmUp() { Open(kModels[2], false)->Close(); }

void RunOnce(Session& s, const Model& m, const std::vector<float>& data) {
  s.Recycle(s.Run({vision::runtime::TensorRef{m.input, data}}));
}

// Runs body in a child process, so that each figure starts from a fresh heap.
void InChild(const std::function<void()>& body) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

// The memory one session adds once open and after its first run.
void Held(const Model& m, bool own) {
  InChild([&] {
    const std::vector<float> data = Input(m);
    WarmUp();
    const double before = bench::ResidentMb("VmRSS:");
    auto s = Open(m, own);
    const double made = bench::ResidentMb("VmRSS:");
    RunOnce(*s, m, data);
    std::printf("  %-6s session %7.1f  1st run %7.1f", own ? "own" : "shared", made - before,
                bench::ResidentMb("VmRSS:") - made);
  });
}

// The mean time of a run of each session, their runs interleaved.
void Times(const Model& m, int runs) {
  InChild([&] {
    const std::vector<float> data = Input(m);
    auto with = Open(m, true), without = Open(m, false);
    RunOnce(*with, m, data);
    RunOnce(*without, m, data);
    Clock::duration a{}, b{};
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clock::now();
      RunOnce(*with, m, data);
      auto t1 = Clock::now();
      RunOnce(*without, m, data);
      a += t1 - t0;
      b += Clock::now() - t1;
    }
    std::printf("  run ms own %6.1f shared %6.1f\n", std::chrono::duration<double, std::milli>(a).count() / runs,
                std::chrono::duration<double, std::milli>(b).count() / runs);
  });
}

void All(bool own) {
  InChild([&] {
    const double start = bench::ResidentMb("VmRSS:");
    std::vector<std::unique_ptr<Session>> open;
    for (const Model& m : kModels) open.push_back(Open(m, own));
    const double made = bench::ResidentMb("VmRSS:");
    for (size_t i = 0; i < open.size(); ++i) RunOnce(*open[i], kModels[i], Input(kModels[i]));
    std::printf("all six, %-6s arenas: resident %6.1f MiB open, %6.1f MiB after a run each (%.1f before)\n",
                own ? "own" : "shared", made, bench::ResidentMb("VmRSS:"), start);
  });
}

// The SCRFD canvases (640 and 320 sides): the resident memory they add and
// the time to open them, as two sessions of their own and as the detector
// opens them.
void Canvases() {
  const Model& m = kModels[1];
  const std::string path = (*models_dir / m.file).string();
  for (const bool detector : {false, true}) {
    InChild([&] {
      auto& rt = vision::runtime::Load(TAVREL_BENCH_ORT_LIB);
      WarmUp();
      const double before = bench::ResidentMb("VmRSS:");
      const auto start = Clock::now();
      std::unique_ptr<vision::face::SCRFD> det;
      std::vector<std::unique_ptr<Session>> own;
      if (detector) {
        det = vision::face::NewSCRFD(rt, path, m.arch, {.provider = "cpu"});
      } else {
        for (const int64_t side : {640, 320}) {
          vision::runtime::SessionOptions opt;
          opt.provider = "cpu";
          opt.free_dims = {{"?", side}};
          own.push_back(vision::runtime::NewSession(rt, path, opt));
        }
      }
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      std::printf("scrfd_10g canvases, %-20s resident %6.1f MiB, opened in %6.1f ms\n",
                  detector ? "as the detector:" : "sessions of their own:", bench::ResidentMb("VmRSS:") - before, ms);
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::stoi(argv[1]) : 10;
  testkit::TempDir dir;
  models_dir = &dir.path();
  double files = 0;
  for (const Model& m : kModels) {
    if (!bench::MakeRandomGraph(m.arch, dir / m.file)) return 1;
    files += static_cast<double>(fs::file_size(dir / m.file)) / (1 << 20);
  }
  std::printf("MiB resident added by each session; own arenas are the old sessions'\n");
  for (const Model& m : kModels) {
    std::printf("%-10s file %6.1f", m.arch, static_cast<double>(fs::file_size(dir / m.file)) / (1 << 20));
    Held(m, true);
    Held(m, false);
    Times(m, runs);
  }
  All(true);
  All(false);
  Canvases();
  std::printf("model files %.1f MiB\n", files);
  return 0;
}

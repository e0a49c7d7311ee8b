// tavrel serve at rest, as a home hub spends most of its life: with no
// models, and with every model of the default analysis in its models folder
// (the benchmarks' full-size random-weight graphs, bench/models), no camera.
// Prints the time to the first answer of the pairing listener, and once idle
// the resident memory, the threads and the CPU used per minute; beside them
// the sum of the model files. A plain program; needs root for its network
// namespace. Usage: bench_rest [seconds idle, default 20]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/netns.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"

namespace {

using namespace tavrel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The default analysis's models: architecture and the catalogue's file name.
constexpr std::pair<const char*, const char*> kModels[] = {
    {"yolox_s", "yolox_s.onnx"},
    {"scrfd_10g", "scrfd_10g_bnkps.onnx"},
    {"yunet", "face_detection_yunet_2023mar.onnx"},
    {"ir101", "adaface_ir101_webface12m.onnx"},
    {"rtmpose_t", "rtmpose_t_body7_256x192.onnx"},
    {"dinov2_s", "dinov2_small.onnx"},
};

struct Figures {
  double first_answer_ms = 0, rss_mib = 0, cpu_s_per_min = 0;
  int threads = 0;
};

std::string Field(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  }
  return "0";
}

double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) rest >> skip;  // fields 3..13
  double utime = 0, stime = 0;
  rest >> utime >> stime;
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

Figures Measure(const fs::path& home, const std::string& models, int idle_s) {
  testkit::Netns ns(testkit::UniqueName("rb"));
  fs::create_directories(home);
  const auto t0 = Clock::now();
  testkit::Process hub(ns,
                       {"env", "XDG_CONFIG_HOME=" + (home / "config").string(),
                        "XDG_STATE_HOME=" + (home / "state").string(), "TAVREL_ORT_LIB=" TAVREL_ORT_LIB, TAVREL_BIN,
                        "serve", "-no-mdns", "-no-portmap", "-no-announce", "-ntp", "", "-models", models},
                       (home / "hub.log").string());
  Figures f;
  const bool answered = testkit::WaitUntil(
      [&] {
        try {
          return ns.Exec("curl -sk -o /dev/null -w '%{http_code}' https://127.0.0.1:8443/v1/info") == "200";
        } catch (const std::exception&) {
          return false;  // not listening yet
        }
      },
      std::chrono::seconds(60));
  if (!answered) {
    std::fprintf(stderr, "no answer:\n%s\n", hub.Log().c_str());
    return f;
  }
  f.first_answer_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::seconds(5));  // models load after the listeners open
  // The hub among the namespace's processes (pgrep would see every tavrel).
  pid_t pid = 0;
  std::istringstream pids(testkit::Sh("ip netns pids " + ns.name()));
  for (std::string p; pids >> p;) {
    std::ifstream comm("/proc/" + p + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "tavrel") pid = std::stoi(p);
  }
  const double cpu0 = CpuSeconds(pid);
  std::this_thread::sleep_for(std::chrono::seconds(idle_s));
  f.cpu_s_per_min = (CpuSeconds(pid) - cpu0) * 60 / idle_s;
  f.rss_mib = std::stod(Field(pid, "VmRSS:")) / 1024;
  f.threads = std::stoi(Field(pid, "Threads:"));
  return f;
}

void Print(const char* what, const Figures& f) {
  std::printf("%-12s first answer %7.1f ms  resident %7.1f MiB  threads %3d  CPU at rest %.3f s/min\n", what,
              f.first_answer_ms, f.rss_mib, f.threads, f.cpu_s_per_min);
}

}  // namespace

int main(int argc, char** argv) {
  const int idle_s = argc > 1 ? std::stoi(argv[1]) : 20;
  testkit::TempDir dir;
  const fs::path models = dir / "models";
  fs::create_directories(models);
  double files_mib = 0;
  for (const auto& [arch, file] : kModels) {
    const std::string out = (models / file).string();
    if (std::system(("/usr/bin/python3 " TAVREL_BENCH_MODELS "/random_graphs.py " + std::string(arch) + " " + out +
                     " >/dev/null")
                        .c_str()) != 0) {
      std::fprintf(stderr, "random_graphs.py %s failed\n", arch);
      return 1;
    }
    files_mib += static_cast<double>(fs::file_size(out)) / (1 << 20);
  }
  Print("no models", Measure(dir / "bare", (dir / "none").string(), idle_s));
  Print("all models", Measure(dir / "full", models.string(), idle_s));
  std::printf("model files %.1f MiB (goal: resident with all models at most this + 60 MiB)\n", files_mib);
  return 0;
}

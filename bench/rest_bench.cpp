// tavrel serve at rest, as a home hub spends most of its life: with no
// models, and with every model of the default analysis in its models folder
// (the benchmarks' full-size random-weight graphs, bench/models); no camera,
// then RTSP scene cameras (gst-rtsp-server) added and analysed, 4 without
// models, 1, 4 and 8 with them, so that threads per camera would show.
// Prints the time to the first answer of the pairing listener, with cameras
// the time until each has analysed a frame, and once settled the resident
// memory, the threads and the CPU used per minute; beside them the sum of the
// model files. A plain program; needs root for its network namespaces.
// Usage: bench_rest [seconds idle, default 20] [cameras: "with" (default) or
// "without", the two rows without cameras alone]; TAVREL_REST_BIN names
// another tavrel to start (the baseline's, or the Release build of
// scripts/serve).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "httpserver/tls.h"
#include "provider/rtsp/test_peer.h"
#include "store/cameras.h"
#include "store/store.h"
#include "testkit/certs.h"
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

// Person detection on the whole picture, as a camera set up for analysis.
constexpr char kTracking[] = R"({"enabled":true,"detect":{"person":true,"vehicle":true,"motion":false,"animals":[]}})";
constexpr int kNet = 118;  // the camera net 10.118.0.0/24

struct Figures {
  double first_answer_ms = 0, analysing_s = 0, rss_mib = 0, cpu_s_per_min = 0;
  int threads = 0;
};

std::string Program() {
  const char* other = std::getenv("TAVREL_REST_BIN");
  return other != nullptr && *other != '\0' ? other : TAVREL_BIN;
}

// Makes owner the paired owner of the data directory, as pairing would.
bool PairOwner(const fs::path& data_dir, const testkit::Cert& owner) {
  const auto der = testkit::Run({"openssl", "x509", "-in", owner.cert_path, "-outform", "DER"});
  const base::Bytes point = httpserver::CertEcPoint(base::Bytes(der.out.begin(), der.out.end()));
  if (point.size() != 65) return false;
  auto store = store::Store::Open(data_dir);
  store::UpdatePairing(*store, [&](store::Pairing& p) {
    p.paired = true;
    p.owner_public_key = point;
    p.owner_name = "Owner's phone";
    p.paired_at = 1'700'000'000;
  });
  return true;
}

// The owner's API call; the body when it answers `want`, null otherwise.
json::Json Api(const testkit::Netns& ns, const testkit::Cert& owner, const std::string& method,
               const std::string& path, const std::string& body, int want) {
  const auto r = testkit::Run({"ip", "netns", "exec", ns.name(), "curl", "-sk", "--max-time", "30", "-X", method,
                               "--cert", owner.cert_path, "--key", owner.key_path, "-H",
                               "Content-Type: application/json", "--data-binary", body, "-w", "\n%{http_code}",
                               "https://127.0.0.1:8444" + path});
  const auto nl = r.out.rfind('\n');
  if (nl == std::string::npos || std::atoi(r.out.c_str() + nl + 1) != want) {
    std::fprintf(stderr, "%s %s: %s\n", method.c_str(), path.c_str(), r.out.c_str());
    return nullptr;
  }
  return r.out.substr(0, nl).empty() ? json::Json::object() : json::Parse(r.out.substr(0, nl));
}

// The analysis status's cameras, from the admin socket.
json::Json AnalysedCameras(const fs::path& home) {
  std::string socket;
  for (const auto& e : fs::recursive_directory_iterator(home, fs::directory_options::skip_permission_denied))
    if (e.path().filename().string().starts_with("tavrel-admin-") && e.path().extension() == ".sock")
      socket = e.path().string();
  if (socket.empty()) return nullptr;
  const auto r = testkit::Run({"curl", "-s", "--max-time", "10", "--unix-socket", socket,
                               "http://tavrel/admin/v1/status"});
  try {
    return json::Parse(r.out)["analysis"].value("cameras", json::Json::array());
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Whether every one of n cameras has analysed a frame.
bool AllAnalysing(const fs::path& home, int n) {
  const json::Json cams = AnalysedCameras(home);
  if (!cams.is_array() || static_cast<int>(cams.size()) < n) return false;
  for (const auto& c : cams)
    if (c.value("analysed", uint64_t(0)) == 0) return false;
  return true;
}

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

Figures Measure(const fs::path& home, const std::string& models, int cameras, bool analysed, int idle_s) {
  fs::create_directories(home);
  provider::rtsp::testing::CameraNet net(kNet);
  std::vector<provider::rtsp::testing::RtspServer> servers;
  for (int i = 0; i < cameras; ++i) {
    servers.push_back(provider::rtsp::testing::StartRtspServer(
        {"--main", "/stream1", "--sub", "/stream2", "--scene", "--no-coat", "--width", "640", "--height", "360",
         "--address", "0.0.0.0", "--port", std::to_string(8554 + i)},
        net.InCam()));
  }
  const testkit::Cert owner = testkit::MakeCert(home, "owner", "ec");
  Figures f;
  if (!PairOwner(home / "config" / "tavrel", owner)) {
    std::fprintf(stderr, "pairing the owner failed\n");
    return f;
  }
  const testkit::Netns& ns = net.hub;
  // The admin socket, which tells how many frames each camera analysed.
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  const auto t0 = Clock::now();
  testkit::Process hub(ns,
                       {"env", "XDG_CONFIG_HOME=" + (home / "config").string(),
                        "XDG_STATE_HOME=" + (home / "state").string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
                        "TAVREL_ORT_LIB=" TAVREL_ORT_LIB, Program(),
                        "serve", "-no-mdns", "-no-portmap", "-no-announce", "-ntp", "", "-models", models},
                       (home / "hub.log").string());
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
  const auto added = Clock::now();
  for (int i = 0; i < cameras; ++i) {
    const std::string url = "rtsp://" + net.cam_ip + ":" + std::to_string(8554 + i);
    const json::Json made = Api(ns, owner, "POST", "/v1/cameras",
                                json::Json{{"provider", "rtsp"},
                                           {"name", "Camera " + std::to_string(i + 1)},
                                           {"url", url + "/stream1"},
                                           {"sd_url", url + "/stream2"}}
                                    .dump(),
                                201);
    if (made.is_null()) return f;
    const std::string did = made["did"];
    if (Api(ns, owner, "PUT", "/v1/cameras/" + did + "/tracking", kTracking, 200).is_null() ||
        Api(ns, owner, "PUT", "/v1/cameras/" + did, R"({"enabled":true})", 200).is_null())
      return f;
  }
  if (analysed && !testkit::WaitUntil([&] { return AllAnalysing(home, cameras); }, std::chrono::seconds(120))) {
    std::fprintf(stderr, "the cameras were not all analysed: %s\n", AnalysedCameras(home).dump().c_str());
    return f;
  }
  f.analysing_s = std::chrono::duration<double>(Clock::now() - added).count();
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

void Print(const std::string& what, const Figures& f) {
  std::printf("%-24s first answer %7.1f ms  analysing after %5.1f s  resident %7.1f MiB  threads %3d  CPU %.3f s/min\n",
              what.c_str(), f.first_answer_ms, f.analysing_s, f.rss_mib, f.threads, f.cpu_s_per_min);
}

}  // namespace

int main(int argc, char** argv) {
  const int idle_s = argc > 1 ? std::stoi(argv[1]) : 20;
  const bool with_cameras = argc <= 2 || std::string(argv[2]) != "without";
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
  struct Row {
    bool models;
    int cameras;
  };
  for (const Row& row : {Row{false, 0}, Row{true, 0}, Row{false, 4}, Row{true, 1}, Row{true, 4}, Row{true, 8}}) {
    if (row.cameras > 0 && !with_cameras) continue;
    const std::string what =
        std::string(row.models ? "all models" : "no models") + ", " + std::to_string(row.cameras) + " cameras";
    const fs::path home = dir / (std::to_string(row.models) + "-" + std::to_string(row.cameras));
    Print(what, Measure(home, row.models ? models.string() : (dir / "none").string(), row.cameras,
                        row.models && row.cameras > 0, idle_s));
  }
  std::printf("model files %.1f MiB (goal: resident with all models at most this + 60 MiB)\n", files_mib);
  return 0;
}

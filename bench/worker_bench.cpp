// tavrel serve as a new user starts it: time from start to "worker
// listening" and the resident memory once idle, beside nginx (one worker,
// TLS on one port) started the same way in the same run. Each start is in
// a network namespace of its own with a fresh data directory.
// Usage: bench_worker [runs, default 5]  (needs root)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/certs.h"
#include "testkit/netns.h"
#include "testkit/tempdir.h"

namespace {

using namespace tavrel;
using Clock = std::chrono::steady_clock;

struct Figures {
  double start_ms = 0;
  double rss_mb = 0;
};

// Resident memory of every process in the namespace (nginx's master and
// worker count together), in MiB.
double NamespaceRssMb(const testkit::Netns& ns) {
  std::istringstream pids(testkit::Sh("ip netns pids " + ns.name()));
  double kb = 0;
  for (std::string pid; pids >> pid;) {
    std::ifstream status("/proc/" + pid + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) kb += std::stod(line.substr(6));
    }
  }
  return kb / 1024;
}

bool Listening(const testkit::Netns& ns, const std::string& port) {
  return ns.Exec("ss -Hlnt sport = :" + port).find(":" + port) != std::string::npos;
}

Figures Measure(const std::vector<std::string>& argv, const std::string& port, const std::string& log) {
  testkit::Netns ns(testkit::UniqueName("wb"));
  const auto t0 = Clock::now();
  testkit::Process p(ns, argv, log);
  if (!testkit::WaitUntil([&] { return Listening(ns, port); }, std::chrono::seconds(20))) {
    std::fprintf(stderr, "%s never listened:\n%s\n", argv[0].c_str(), p.Log().c_str());
    return {};
  }
  Figures f;
  f.start_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::seconds(3));  // idle
  f.rss_mb = NamespaceRssMb(ns);
  return f;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::stoi(argv[1]) : 5;
  testkit::TempDir dir;
  auto cert = testkit::MakeCert(dir.path(), "peer", "ec");
  {
    std::ofstream conf(dir / "nginx.conf");
    conf << "worker_processes 1; daemon off; pid " << (dir / "nginx.pid").string() << "; error_log stderr;\n"
         << "events {}\nhttp { access_log off; server { listen 8444 ssl; ssl_protocols TLSv1.3;\n"
         << "ssl_certificate " << cert.cert_path << "; ssl_certificate_key " << cert.key_path << ";\n"
         << "location / { return 200 '{}'; } } }\n";
  }
  std::vector<double> ours_ms, ours_mb, nginx_ms, nginx_mb;
  for (int i = 0; i < runs; ++i) {
    const auto home = dir / ("run" + std::to_string(i));
    auto ours = Measure({"env", "XDG_CONFIG_HOME=" + (home / "config").string(),
                         "XDG_STATE_HOME=" + (home / "state").string(), TAVREL_BIN, "serve"},
                        "8444", (home.string() + ".log"));
    auto peer = Measure({"nginx", "-c", (dir / "nginx.conf").string(), "-e", "stderr"}, "8444",
                        (dir / ("nginx" + std::to_string(i) + ".log")).string());
    ours_ms.push_back(ours.start_ms);
    ours_mb.push_back(ours.rss_mb);
    nginx_ms.push_back(peer.start_ms);
    nginx_mb.push_back(peer.rss_mb);
  }
  std::printf("start to listening (median of %d, ms): tavrel %.1f  nginx %.1f  (goal < 300)\n", runs,
              Median(ours_ms), Median(nginx_ms));
  std::printf("idle resident memory (median, MiB):   tavrel %.1f  nginx %.1f  (goal < 60)\n", Median(ours_mb),
              Median(nginx_mb));
  return 0;
}

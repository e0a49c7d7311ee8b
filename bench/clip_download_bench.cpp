// Downloading a 50 MB clip over TLS 1.3 on loopback: our server's file
// replies beside nginx serving the same file with the same certificate, in
// the same run. curl fetches each a few times; the median speed of each
// and our share of nginx's are printed. Usage: bench_clip_download [runs,
// default 5]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "httpserver/file_reply.h"
#include "httpserver/listener.h"
#include "httpserver/mux.h"
#include "httpserver/server.h"
#include "testkit/certs.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"

namespace {

using namespace tavrel;

constexpr size_t kClipBytes = 50'000'000;

// Bytes per second of one download, as curl measured it; 0 on failure.
double Download(const std::string& url, size_t want) {
  auto r = testkit::Run({"curl", "-sk", "--max-time", "120", "-o", "/dev/null", "-w", "%{speed_download} %{size_download}", url});
  double speed = 0;
  size_t size = 0;
  if (r.exit_code != 0 || std::sscanf(r.out.c_str(), "%lf %zu", &speed, &size) != 2 || size != want) return 0;
  return speed;
}

double Median(const std::string& url, int runs) {
  std::vector<double> speeds;
  for (int i = 0; i < runs; ++i) speeds.push_back(Download(url, kClipBytes));
  std::sort(speeds.begin(), speeds.end());
  return speeds[speeds.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  testkit::TempDir dir;
  auto cert = testkit::MakeCert(dir.path(), "hub", "ec");
  const auto clip = dir.path() / "clip.mp4";
  {
    std::mt19937 rng(7);
    std::string bytes(kClipBytes, '\0');
    for (auto& b : bytes) b = char(rng());
    std::ofstream(clip, std::ios::binary) << bytes;
  }

  // Ours: the file route as the clip route serves it.
  httpserver::RouteTable routes = {{"GET", "/clip.mp4",
                                    [&](httpserver::ResponseWriter& w, httpserver::Request& r) {
                                      const int fd = open(clip.c_str(), O_RDONLY | O_CLOEXEC);
                                      struct stat st {};
                                      fstat(fd, &st);
                                      w.Header().Set("Content-Type", "video/mp4");
                                      httpserver::ServeFile(w, r, fd, uint64_t(st.st_size), int64_t(st.st_mtime));
                                      close(fd);
                                    },
                                    0}};
  httpserver::ServerOptions options;
  options.tls = httpserver::TlsOptions{cert.cert_pem, cert.key_pem, {}};
  httpserver::Listener listener = httpserver::Listen("127.0.0.1:0", false);
  const int port = listener.Port();
  httpserver::Server server(
      std::make_shared<httpserver::Mux>(httpserver::MuxOptions{.listener = "api", .quiet = {"GET /clip.mp4"}}, routes),
      options);
  std::thread serving([&] { server.Serve(std::move(listener)); });

  // nginx: the same file from its folder, TLS 1.3, the same certificate.
  const int nginx_port = httpserver::Listen("127.0.0.1:0", false).Port();
  const std::string conf = (dir.path() / "nginx.conf").string();
  FILE* f = std::fopen(conf.c_str(), "w");
  std::fprintf(f,
               "%sworker_processes 1;\ndaemon off;\npid %s;\nerror_log %s;\nevents { worker_connections 64; }\n"
               "http {\n  access_log off;\n  server {\n    listen 127.0.0.1:%d ssl;\n    ssl_protocols TLSv1.3;\n"
               "    ssl_certificate %s;\n    ssl_certificate_key %s;\n    root %s;\n  }\n}\n",
               // Its worker reads our owner-only folder: as root when we are.
               geteuid() == 0 ? "user root;\n" : "", (dir.path() / "nginx.pid").c_str(), (dir.path() / "error.log").c_str(), nginx_port,
               cert.cert_path.c_str(), cert.key_path.c_str(), dir.path().c_str());
  std::fclose(f);
  // In a group of its own, so that its worker ends with it.
  testkit::Child nginx({"nginx", "-c", conf, "-p", dir.path().string(), "-e", (dir.path() / "error.log").string()},
                       {.own_group = true});
  const std::string ours = "https://127.0.0.1:" + std::to_string(port) + "/clip.mp4";
  const std::string theirs = "https://127.0.0.1:" + std::to_string(nginx_port) + "/clip.mp4";
  for (int i = 0; i < 100 && Download(theirs, kClipBytes) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  const double a = Median(ours, runs), b = Median(theirs, runs);
  std::printf("GET of a 50 MB clip over TLS 1.3 (median of %d)\n", runs);
  std::printf("tavrel %8.1f MB/s\nnginx  %8.1f MB/s\n", a / 1e6, b / 1e6);
  if (b > 0) std::printf("ratio tavrel/nginx: %.2f (goal >= 0.5)\n", a / b);
  server.Close();
  serving.join();
  return 0;
}

// The HTTPS listener under load beside nginx: both serve the same JSON with
// the same certificate over TLS 1.3 on loopback, wrk drives each in turn,
// and the program prints requests per second, p99 latency and our share of
// nginx's figures. Usage: bench_http [seconds per run, default 10]
#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include "httpserver/listener.h"
#include "httpserver/mux.h"
#include "httpserver/reply.h"
#include "httpserver/server.h"
#include "testkit/certs.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"

namespace {

using namespace tavrel;

struct Figures {
  double rps = 0;
  double p99_ms = 0;
};

double ToMs(double value, const std::string& unit) {
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  return value;
}

Figures Wrk(const std::string& url, const std::string& seconds) {
  auto r = testkit::Run({"wrk", "-t2", "-c50", "-d" + seconds + "s", "--latency", url}, {},
                        std::chrono::seconds(std::stoi(seconds) + 60));
  Figures f;
  std::smatch m;
  if (std::regex_search(r.out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.rps = std::stod(m[1]);
  if (std::regex_search(r.out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) f.p99_ms = ToMs(std::stod(m[1]), m[2]);
  if (f.rps == 0) std::fprintf(stderr, "wrk gave no figures for %s:\n%s%s\n", url.c_str(), r.out.c_str(), r.err.c_str());
  return f;
}

// nginx's worker processes; wrk's two threads and 50 connections keep both
// servers busy on a machine with a few cores.
constexpr int kNginxWorkers = 4;

int FreePort() { return httpserver::Listen("127.0.0.1:0", false).Port(); }

}  // namespace

int main(int argc, char** argv) {
  std::string seconds = argc > 1 ? argv[1] : "10";
  testkit::TempDir dir;
  auto cert = testkit::MakeCert(dir.path(), "hub", "ec");

  httpserver::RouteTable routes = {{"GET", "/v1/status",
                                    [](httpserver::ResponseWriter& w, httpserver::Request&) {
                                      httpserver::WriteJson(w, 200, json::Json{{"ok", true}});
                                    },
                                    0}};
  httpserver::ServerOptions options;
  options.tls = httpserver::TlsOptions{cert.cert_pem, cert.key_pem, {}};
  httpserver::Server server(
      std::make_shared<httpserver::Mux>(httpserver::MuxOptions{.listener = "api", .quiet = {"GET /v1/status"}},
                                        routes),
      options);
  httpserver::Listener listener = httpserver::Listen("127.0.0.1:0", false);
  int ours_port = listener.Port();
  std::thread serving([&] { server.Serve(std::move(listener)); });

  int nginx_port = FreePort();
  std::string conf = (dir / "nginx.conf").string();
  FILE* f = std::fopen(conf.c_str(), "w");
  std::fprintf(f,
               "worker_processes %d;\ndaemon off;\npid %s;\nerror_log %s;\n"
               "events { worker_connections 1024; }\n"
               "http {\n  access_log off;\n  keepalive_requests 1000000;\n"
               "  server {\n    listen 127.0.0.1:%d ssl;\n    ssl_protocols TLSv1.3;\n"
               "    ssl_certificate %s;\n    ssl_certificate_key %s;\n"
               "    location = /v1/status {\n      default_type \"application/json; charset=utf-8\";\n"
               "      add_header Cache-Control no-store;\n      add_header X-Content-Type-Options nosniff;\n"
               "      return 200 '{\"ok\":true}\\n';\n    }\n  }\n}\n",
               kNginxWorkers, (dir / "nginx.pid").string().c_str(), (dir / "error.log").string().c_str(), nginx_port,
               cert.cert_path.c_str(), cert.key_path.c_str());
  std::fclose(f);
  testkit::Child nginx({"nginx", "-c", conf, "-p", dir.path().string(), "-e", (dir / "error.log").string()});
  // Wait until nginx answers.
  for (int i = 0; i < 100; ++i) {
    auto probe = testkit::Run({"curl", "-sk", "--max-time", "2", "https://127.0.0.1:" + std::to_string(nginx_port) + "/v1/status"});
    if (probe.out == "{\"ok\":true}\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  Figures ours = Wrk("https://127.0.0.1:" + std::to_string(ours_port) + "/v1/status", seconds);
  Figures theirs = Wrk("https://127.0.0.1:" + std::to_string(nginx_port) + "/v1/status", seconds);
  server.Close();
  serving.join();

  std::printf("%-8s %12s %10s\n", "server", "requests/s", "p99 ms");
  std::printf("%-8s %12.0f %10.2f\n", "tavrel", ours.rps, ours.p99_ms);
  std::printf("%-8s %12.0f %10.2f\n", "nginx", theirs.rps, theirs.p99_ms);
  if (theirs.rps > 0 && theirs.p99_ms > 0) {
    std::printf("ratio tavrel/nginx: requests/s %.2f, p99 latency %.2f\n", ours.rps / theirs.rps,
                ours.p99_ms / theirs.p99_ms);
  }
  return ours.rps > 0 && theirs.rps > 0 ? 0 : 1;
}

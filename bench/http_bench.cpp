// The HTTPS listener under load beside nginx: both serve the same JSON with
// the same certificate over TLS 1.3 on loopback, in three variants run
// against both servers in the same run:
//   plain        wrk drives each server (no client certificate);
//   client-cert  both require a client certificate (nginx trusts the
//                client's own certificate, ours checks its key); wrk sends
//                none, so a small TLS client of this file drives them;
//   idle         10,000 idle keep-alive connections held open, the resident
//                memory each costs the server, then wrk load beside them;
//   flood        2,000 idle keep-alive connections and 5,000 quick ones
//                (handshake, one request, close), then all gone: the
//                resident memory before, at the peak, and what is left over
//                once they left, which should come back near the first.
// It prints requests per second, p99 latency, memory per idle connection
// and our share of nginx's figures. Our server runs in a child process so
// its memory is its own; it tells its allocations per request on stderr.
// Usage: bench_http [seconds per run, default 10] [flood|plain|idle|cert:
// that variant only]. Our server's pid goes to stderr, for a profiler.
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "httpserver/listener.h"
#include "httpserver/mux.h"
#include "httpserver/reply.h"
#include "httpserver/server.h"
#include "testkit/alloc_count.h"
#include "testkit/certs.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"

namespace {

using namespace tavrel;
using Clock = std::chrono::steady_clock;

struct Figures {
  double rps = 0;
  double p99_ms = 0;
};

constexpr int kIdleConnections = 10'000;
// nginx's worker processes, as many as our I/O threads.
constexpr int kNginxWorkers = 4;
constexpr int kLoadConnections = 50;
const std::string kReply = "{\"ok\":true}\n";

double ToMs(double value, const std::string& unit) {
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  return value;
}

Figures Wrk(int port, const std::string& seconds) {
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/v1/status";
  auto r = testkit::Run({"wrk", "-t2", "-c" + std::to_string(kLoadConnections), "-d" + seconds + "s", "--latency", url},
                        {}, std::chrono::seconds(std::stoi(seconds) + 60));
  Figures f;
  std::smatch m;
  if (std::regex_search(r.out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.rps = std::stod(m[1]);
  if (std::regex_search(r.out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) f.p99_ms = ToMs(std::stod(m[1]), m[2]);
  if (f.rps == 0) std::fprintf(stderr, "wrk gave no figures for %s:\n%s%s\n", url.c_str(), r.out.c_str(), r.err.c_str());
  if (std::regex_search(r.out, m, std::regex(R"((Socket errors|Non-2xx)[^\n]*)"))) {
    std::fprintf(stderr, "wrk on port %d: %s\n", port, m[0].str().c_str());
  }
  return f;
}

// A blocking TLS 1.3 client connection, with a client certificate when the
// context has one.
struct TlsConn {
  int fd = -1;
  SSL* ssl = nullptr;
  ~TlsConn() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
  bool Open(SSL_CTX* ctx, int port) {
    // Not inherited by wrk: its event loop takes no descriptor numbers past
    // a few per connection, and the idle ones would push its own past them.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    return SSL_connect(ssl) == 1;
  }
  // One GET /v1/status on the kept-alive connection.
  bool Get() {
    static const std::string request = "GET /v1/status HTTP/1.1\r\nHost: hub\r\n\r\n";
    if (SSL_write(ssl, request.data(), int(request.size())) <= 0) return false;
    std::string in;
    char buf[4096];
    while (true) {
      auto end = in.find("\r\n\r\n");
      if (end != std::string::npos && in.size() >= end + 4 + kReply.size()) return true;
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return false;
      in.append(buf, size_t(n));
    }
  }
};

SSL_CTX* ClientContext(const testkit::Cert* cert) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  if (cert != nullptr) {
    SSL_CTX_use_certificate_file(ctx, cert->cert_path.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, cert->key_path.c_str(), SSL_FILETYPE_PEM);
  }
  return ctx;
}

// kLoadConnections kept-alive connections, each on a thread of its own,
// asking one request after the other for the given time.
Figures Load(int port, const testkit::Cert* cert, int seconds) {
  SSL_CTX* ctx = ClientContext(cert);
  std::vector<std::vector<double>> latencies(kLoadConnections);
  std::atomic<long> requests = 0;
  auto until = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < kLoadConnections; ++i) {
    threads.emplace_back([&, i] {
      TlsConn c;
      if (!c.Open(ctx, port)) return;
      while (Clock::now() < until) {
        auto start = Clock::now();
        if (!c.Get()) return;
        latencies[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        ++requests;
      }
    });
  }
  for (auto& t : threads) t.join();
  SSL_CTX_free(ctx);
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  Figures f;
  if (all.empty()) return f;
  std::sort(all.begin(), all.end());
  f.rps = double(requests) / seconds;
  f.p99_ms = all[all.size() * 99 / 100];
  return f;
}

// Resident bytes of a process and its children (nginx's workers).
size_t ResidentBytes(pid_t pid) {
  size_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    pid_t ppid = -1;
    size_t rss_kb = 0;
    while (std::getline(status, line)) {
      std::sscanf(line.c_str(), "PPid: %d", &ppid);
      std::sscanf(line.c_str(), "VmRSS: %zu kB", &rss_kb);
    }
    if (std::stoi(name) == pid || ppid == pid) total += rss_kb * 1024;
  }
  return total;
}

// Memory per idle connection: opens kIdleConnections, each asking one
// request and then staying open, and divides the growth of the server's
// resident memory. The connections stay open for the caller's load run.
double IdleBytesEach(int port, pid_t server, std::vector<std::unique_ptr<TlsConn>>& held) {
  SSL_CTX* ctx = ClientContext(nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  size_t before = ResidentBytes(server);
  for (int i = 0; i < kIdleConnections; ++i) {
    auto c = std::make_unique<TlsConn>();
    if (i % 2000 == 0) std::fprintf(stderr, "idle connections on port %d: %d\n", port, i);
    if (!c->Open(ctx, port) || !c->Get()) {
      std::fprintf(stderr, "idle connection %d failed\n", i);
      break;
    }
    held.push_back(std::move(c));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  size_t after = ResidentBytes(server);
  SSL_CTX_free(ctx);
  return held.empty() ? 0 : double(after - std::min(after, before)) / double(held.size());
}

// Every kAllocEvery requests our server tells its allocations per request
// (of every thread, the handler's own JSON among them).
constexpr uint64_t kAllocEvery = 200'000;
void CountAllocations() {
  static std::atomic<uint64_t> requests = 0, last = 0;
  if (++requests % kAllocEvery != 0) return;
  uint64_t now = testkit::total_allocs.load();
  std::fprintf(stderr, "our server: %.1f allocations per request\n", double(now - last.exchange(now)) / kAllocEvery);
}

// Our server in a child process on a free loopback port; returns its pid.
pid_t StartOurs(const testkit::Cert& cert, const testkit::Cert* client, int& port) {
  httpserver::Listener listener = httpserver::Listen("127.0.0.1:0", false);
  port = listener.Port();
  pid_t pid = ::fork();
  if (pid != 0) {
    std::fprintf(stderr, "our server: pid %d, port %d\n", pid, port);
    return pid;
  }
  httpserver::RouteTable routes = {{"GET", "/v1/status",
                                    [](httpserver::ResponseWriter& w, httpserver::Request&) {
                                      httpserver::WriteJson(w, 200, json::Json{{"ok", true}});
                                      CountAllocations();
                                    },
                                    0}};
  httpserver::ServerOptions options;
  httpserver::ClientCheck check;
  if (client != nullptr) {
    // The hub's check compares the client's key with the owner's.
    check = [](const httpserver::ClientCertificate& c) { return !c.ec_point.empty(); };
  }
  options.tls = httpserver::TlsOptions{cert.cert_pem, cert.key_pem, check};
  // Every benchmark connection comes from 127.0.0.1.
  options.max_connections = options.max_connections_per_address = kIdleConnections + 2 * kLoadConnections;
  httpserver::Server server(
      std::make_shared<httpserver::Mux>(httpserver::MuxOptions{.listener = "api", .quiet = {"GET /v1/status"}},
                                        routes),
      options);
  server.Serve(std::move(listener));
  ::_exit(0);
}

struct Nginx {
  std::unique_ptr<testkit::Child> child;
  int port = 0;
};

Nginx StartNginx(const testkit::TempDir& dir, const std::string& name, const testkit::Cert& cert,
                 const testkit::Cert* client) {
  Nginx n;
  n.port = httpserver::Listen("127.0.0.1:0", false).Port();
  std::string conf = (dir / (name + ".conf")).string();
  std::string verify = client == nullptr ? ""
                                         : "    ssl_verify_client on;\n    ssl_client_certificate " +
                                               client->cert_path + ";\n";
  FILE* f = std::fopen(conf.c_str(), "w");
  std::fprintf(f,
               "worker_processes %d;\ndaemon off;\npid %s;\nerror_log %s;\nworker_rlimit_nofile 20000;\n"
               "events { worker_connections 20000; }\n"
               "http {\n  access_log off;\n  keepalive_requests 1000000;\n  keepalive_timeout 300s;\n"
               "  server {\n    listen 127.0.0.1:%d ssl;\n    ssl_protocols TLSv1.3;\n"
               "    ssl_certificate %s;\n    ssl_certificate_key %s;\n%s"
               "    location = /v1/status {\n      default_type \"application/json; charset=utf-8\";\n"
               "      add_header Cache-Control no-store;\n      add_header X-Content-Type-Options nosniff;\n"
               "      return 200 '{\"ok\":true}\\n';\n    }\n  }\n}\n",
               kNginxWorkers, (dir / (name + ".pid")).string().c_str(), (dir / "error.log").string().c_str(), n.port,
               cert.cert_path.c_str(), cert.key_path.c_str(), verify.c_str());
  std::fclose(f);
  // In a group of its own, so its workers go with the master.
  n.child = std::make_unique<testkit::Child>(
      std::vector<std::string>{"nginx", "-c", conf, "-p", dir.path().string(), "-e", (dir / "error.log").string()},
      testkit::ChildOptions{.pipe_stderr = true, .own_group = true});
  return n;
}

pid_t NginxMaster(const testkit::TempDir& dir, const std::string& name) {
  std::ifstream pid(dir / (name + ".pid"));
  pid_t p = 0;
  pid >> p;
  return p;
}

// Waits until the server answers; tells the cipher and key exchange group
// it negotiated with our client, which should be the same for both.
void WaitServing(int port, const testkit::Cert* client) {
  SSL_CTX* ctx = ClientContext(client);
  for (int i = 0; i < 200; ++i) {
    TlsConn c;
    if (c.Open(ctx, port) && c.Get()) {
      std::fprintf(stderr, "port %d: %s, group %s\n", port, SSL_get_cipher_name(c.ssl),
                   OBJ_nid2sn(SSL_get_negotiated_group(c.ssl)));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  SSL_CTX_free(ctx);
}

constexpr int kFloodIdle = 2'000;
constexpr int kFloodQuick = 5'000;
constexpr int kFloodThreads = 16;
// Time the servers get to close the connections and give memory back.
constexpr auto kFloodSettle = std::chrono::seconds(3);

struct Memory {
  size_t idle = 0, peak = 0, left = 0;
};

// The flood on one server: resident memory idle, under the flood, and after.
Memory Flood(int port, pid_t server) {
  SSL_CTX* ctx = ClientContext(nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Memory m;
  m.idle = ResidentBytes(server);
  std::vector<std::unique_ptr<TlsConn>> held;
  for (int i = 0; i < kFloodIdle; ++i) {
    auto c = std::make_unique<TlsConn>();
    if (!c->Open(ctx, port) || !c->Get()) {
      std::fprintf(stderr, "flood: idle connection %d failed\n", i);
      break;
    }
    held.push_back(std::move(c));
  }
  std::atomic<int> next = 0, failed = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kFloodThreads; ++t) {
    threads.emplace_back([&] {
      while (next++ < kFloodQuick) {
        TlsConn c;
        if (!c.Open(ctx, port) || !c.Get()) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed > 0) std::fprintf(stderr, "flood: %d quick connections failed\n", failed.load());
  m.peak = ResidentBytes(server);
  held.clear();
  std::this_thread::sleep_for(kFloodSettle);
  m.left = ResidentBytes(server);
  SSL_CTX_free(ctx);
  return m;
}

void PrintFlood(const char* server, const Memory& m) {
  constexpr double kMiB = 1 << 20;
  std::printf("%-12s %-8s idle %6.1f MiB, flood %6.1f MiB, left over %6.1f MiB (%+.1f MiB)\n", "flood", server,
              m.idle / kMiB, m.peak / kMiB, m.left / kMiB, (double(m.left) - double(m.idle)) / kMiB);
}

void Print(const char* variant, const Figures& ours, const Figures& theirs) {
  std::printf("%-12s %-8s %12.0f %10.2f\n", variant, "tavrel", ours.rps, ours.p99_ms);
  std::printf("%-12s %-8s %12.0f %10.2f\n", variant, "nginx", theirs.rps, theirs.p99_ms);
  if (theirs.rps > 0 && theirs.p99_ms > 0) {
    std::printf("%-12s ratio tavrel/nginx: requests/s %.2f, p99 latency %.2f\n", variant, ours.rps / theirs.rps,
                ours.p99_ms / theirs.p99_ms);
  }
}

void Stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string seconds = argc > 1 ? argv[1] : "10";
  const std::string only = argc > 2 ? argv[2] : "";
  auto runs = [&](const char* variant) { return only.empty() || only == variant; };
  // Room for the idle connections (this process holds their client ends).
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  testkit::TempDir dir;
  auto cert = testkit::MakeCert(dir.path(), "hub", "ec");
  auto owner = testkit::MakeCert(dir.path(), "owner", "ec");
  bool ok = true;
  if (runs("flood")) {
    int port = 0;
    pid_t ours = StartOurs(cert, nullptr, port);
    Nginx nginx = StartNginx(dir, "flood", cert, nullptr);
    WaitServing(port, nullptr);
    WaitServing(nginx.port, nullptr);
    Memory a = Flood(port, ours);
    Memory b = Flood(nginx.port, NginxMaster(dir, "flood"));
    PrintFlood("tavrel", a);
    PrintFlood("nginx", b);
    ok = ok && a.idle > 0 && b.idle > 0;
    Stop(ours);
  }
  std::printf("%-12s %-8s %12s %10s\n", "variant", "server", "requests/s", "p99 ms");

  if (runs("plain") || runs("idle")) {
    int port = 0;
    pid_t ours = StartOurs(cert, nullptr, port);
    Nginx nginx = StartNginx(dir, "plain", cert, nullptr);
    WaitServing(port, nullptr);
    WaitServing(nginx.port, nullptr);
    if (runs("plain")) {
      Figures a = Wrk(port, seconds), b = Wrk(nginx.port, seconds);
      Print("plain", a, b);
      ok = ok && a.rps > 0 && b.rps > 0;
    }

    // Idle connections on each server in turn, then load beside them.
    auto idle = [&](int p, pid_t server, Figures& load) {
      std::vector<std::unique_ptr<TlsConn>> held;
      double each = IdleBytesEach(p, server, held);
      load = Wrk(p, seconds);
      std::printf("%-12s memory per idle connection: %.0f B over %zu connections\n", "idle", each, held.size());
      return each;
    };
    if (runs("idle")) {
      Figures c, d;
      double ours_each = idle(port, ours, c);
      double nginx_each = idle(nginx.port, NginxMaster(dir, "plain"), d);
      Print("idle+load", c, d);
      std::printf("%-12s memory per idle connection: tavrel %.0f B, nginx %.0f B\n", "idle", ours_each, nginx_each);
      ok = ok && c.rps > 0 && d.rps > 0;
    }
    Stop(ours);
  }
  if (runs("cert")) {
    int port = 0;
    pid_t ours = StartOurs(cert, &owner, port);
    Nginx nginx = StartNginx(dir, "cert", cert, &owner);
    WaitServing(port, &owner);
    WaitServing(nginx.port, &owner);
    Figures a = Load(port, &owner, std::stoi(seconds)), b = Load(nginx.port, &owner, std::stoi(seconds));
    Print("client-cert", a, b);
    ok = ok && a.rps > 0 && b.rps > 0;
    Stop(ours);
  }
  return ok ? 0 : 1;
}

// The HTTPS listener under load beside nginx: both serve the same JSON with
// the same certificate over TLS 1.3 on loopback, in three variants run
// against both servers in the same run:
//   plain        wrk drives each server (no client certificate);
//   client-cert  both require a client certificate (nginx trusts the
//                client's own certificate, ours checks its key); wrk sends
//                none, so a small TLS client of this file drives them;
//   idle         10,000 idle keep-alive connections held open on each, the
//                resident memory each costs the server, then wrk load
//                beside them;
//   flood        2,000 idle keep-alive connections and 5,000 quick ones
//                (handshake, one request, close), then all gone: the
//                resident memory before, at the peak, and what is left over
//                once they left, which should come back near the first;
//   h2           HTTP/2: 64 connections with 100 streams in flight on each,
//                by the client of h2_load.cpp, then the resident memory of
//                idle h2 connections (one request each, as idle does);
//   h2-cert      the same load with a client certificate;
//   h2-flood     the flood over HTTP/2;
//   h2-hostile   the hostile HTTP/2 cases of the server's peer tests
//                (h2_hostile.py: floods, resets, header blocks past the
//                limits, bad HPACK), a few connections of each at once:
//                the resident memory before, at the peak and after.
// Both servers run on the same few CPUs and the clients on the others, with
// enough client threads that the servers, not the clients, set the pace;
// run on some CPUs only (taskset), the servers take the first four of those
// (given fewer than eight, servers and clients share them).
// The load alternates between the two servers in short slices, so a change
// in the machine's speed during a run (other work, a neighbour on the
// host) reaches both alike. It prints requests per second, p99 latency,
// CPU time per request, memory per idle connection and our share of
// nginx's figures. Our server runs in a child process so its memory and
// CPU time are its own; it tells its allocations per request on stderr.
// Usage: bench_http [seconds per server and variant, default 10]
// [flood|plain|idle|cert|h2|h2-cert|h2-flood|h2-hostile: that variant only]. Our
// server's pid goes to stderr, for a profiler.
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <sched.h>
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
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "h2_load.h"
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
  double cpu_us = 0;  // the server's CPU time per request
};

constexpr int kIdleConnections = 10'000;
// The HTTP/2 load: connections, and streams in flight on each.
constexpr int kH2Connections = 64;
constexpr int kH2Streams = 100;
// nginx's worker processes, as many as our I/O threads.
constexpr int kNginxWorkers = 4;
constexpr int kLoadConnections = 50;
// wrk's threads: each takes an equal share of the connections, and two of
// them could not keep four server threads busy.
constexpr int kWrkThreads = 10;
// The servers' CPUs, as many as their threads; the clients have the rest.
constexpr int kServerCpus = kNginxWorkers;
constexpr int kFirstServerCpu = 4;  // past the CPUs that take the interrupts
// Slices of load per server and comparison, and an unmeasured one first.
// The servers take turns a second at a time (with the defaults), as this
// machine's speed can change for seconds on end: a disturbance then falls
// on both about alike.
constexpr int kSlices = 10;
const std::string kReply = "{\"ok\":true}\n";

double ToMs(double value, const std::string& unit) {
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  return value;
}

Figures Wrk(int port, int seconds) {
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/v1/status";
  auto r = testkit::Run({"wrk", "-t" + std::to_string(kWrkThreads), "-c" + std::to_string(kLoadConnections),
                         "-d" + std::to_string(seconds) + "s", "--latency", url},
                        {}, std::chrono::seconds(seconds + 60));
  Figures f;
  std::smatch m;
  if (std::regex_search(r.out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.rps = std::stod(m[1]);
  if (std::regex_search(r.out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) f.p99_ms = ToMs(std::stod(m[1]), m[2]);
  if (f.rps == 0) {
    std::fprintf(stderr, "wrk gave no figures for %s:\n%s%s\n", url.c_str(), r.out.c_str(), r.err.c_str());
  }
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

// h2: the client offers "h2" alone; else it offers nothing, as wrk does.
SSL_CTX* ClientContext(const testkit::Cert* cert, bool h2 = false) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  static const unsigned char kH2[] = "\x02h2";
  if (h2) SSL_CTX_set_alpn_protos(ctx, kH2, sizeof kH2 - 1);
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

// The /proc directories of a process and its children (nginx's workers).
std::vector<std::filesystem::path> ProcessAndChildren(pid_t pid) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    pid_t ppid = -1;
    while (std::getline(status, line)) std::sscanf(line.c_str(), "PPid: %d", &ppid);
    if (std::stoi(name) == pid || ppid == pid) found.push_back(entry.path());
  }
  return found;
}

// The sum over a process and its children of what read takes from each
// one's file of that name under /proc.
template <class Read>
double SumOverProcesses(pid_t pid, const char* file, Read read) {
  double total = 0;
  for (const auto& dir : ProcessAndChildren(pid)) {
    std::ifstream in(dir / file);
    total += read(in);
  }
  return total;
}

size_t ResidentBytes(pid_t pid) {
  return size_t(SumOverProcesses(pid, "status", [](std::istream& status) {
    std::string line;
    size_t rss_kb = 0;
    while (std::getline(status, line)) std::sscanf(line.c_str(), "VmRSS: %zu kB", &rss_kb);
    return double(rss_kb) * 1024;
  }));
}

// User and system CPU time of a process and its children, in seconds.
double CpuSeconds(pid_t pid) {
  double ticks = SumOverProcesses(pid, "stat", [](std::istream& stat) {
    std::string line;
    std::getline(stat, line);
    // The fields after the command name, which may hold spaces: utime and
    // stime are the 12th and 13th.
    std::istringstream rest(line.substr(std::min(line.size(), line.rfind(')') + 2)));
    std::string field;
    for (int i = 0; i < 11; ++i) rest >> field;
    double utime = 0, stime = 0;
    rest >> utime >> stime;
    return utime + stime;
  });
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

// kIdleConnections keep-alive connections to a server, each idle after one
// request, held open by a child process (both servers' sets would not fit
// in one process's descriptors) until this goes.
class IdleConnections {
 public:
  // h2: each connection speaks HTTP/2.
  IdleConnections(int port, bool h2) {
    int report[2], hold[2];
    if (::pipe(report) != 0 || ::pipe(hold) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(hold[1]);
      SSL_CTX* ctx = ClientContext(nullptr, h2);
      std::vector<std::unique_ptr<TlsConn>> held;
      for (int i = 0; i < kIdleConnections; ++i) {
        auto c = std::make_unique<TlsConn>();
        if (i % 2000 == 0) std::fprintf(stderr, "idle connections on port %d: %d\n", port, i);
        if (!c->Open(ctx, port) || !(h2 ? bench::H2GetOnce(c->ssl) : c->Get())) {
          std::fprintf(stderr, "idle connection %d failed\n", i);
          break;
        }
        held.push_back(std::move(c));
      }
      size_t n = held.size();
      (void)!::write(report[1], &n, sizeof n);
      char end;
      (void)!::read(hold[0], &end, 1);  // until the parent closes its end
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    if (::read(report[0], &count_, sizeof count_) != sizeof count_) count_ = 0;
    ::close(report[0]);
  }
  ~IdleConnections() {
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  size_t count() const { return count_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  size_t count_ = 0;
};

// Opens the idle connections on a server and tells the growth of its
// resident memory per connection.
double IdleBytesEach(int port, pid_t server, std::unique_ptr<IdleConnections>& held, bool h2 = false) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  size_t before = ResidentBytes(server);
  held = std::make_unique<IdleConnections>(port, h2);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  size_t after = ResidentBytes(server);
  return held->count() == 0 ? 0 : double(after - std::min(after, before)) / double(held->count());
}

// Every kAllocEvery requests our server tells its allocations per request
// (of every thread, the handler's own JSON among them). Threads count their
// own requests, adding them up a thousand at a time: one counter written by
// every request would cost our server, not the server measured.
constexpr uint64_t kAllocEvery = 200'000;
void CountAllocations() {
  constexpr uint64_t kBatch = 1000;
  thread_local uint64_t mine = 0;
  if (++mine % kBatch != 0) return;
  static std::atomic<uint64_t> requests = 0, last = 0;
  if ((requests.fetch_add(kBatch) + kBatch) % kAllocEvery != 0) return;
  uint64_t now = testkit::TotalAllocs();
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
  // The heap this process freed (the last variant's clients) would count
  // as ours until our server first gives memory back.
  malloc_trim(0);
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
      std::make_shared<httpserver::Mux>(httpserver::MuxOptions{.listener = "api", .quiet = {"GET /v1/status"}}, routes),
      options);
  server.Serve(std::move(listener));
  ::_exit(0);
}

struct Nginx {
  std::unique_ptr<testkit::Child> child;
  int port = 0;
};

// h2: it offers HTTP/2 too, with our server's stream limit.
Nginx StartNginx(const testkit::TempDir& dir, const std::string& name, const testkit::Cert& cert,
                 const testkit::Cert* client, bool h2) {
  Nginx n;
  n.port = httpserver::Listen("127.0.0.1:0", false).Port();
  std::string conf = (dir / (name + ".conf")).string();
  std::string verify =
      client == nullptr ? "" : "    ssl_verify_client on;\n    ssl_client_certificate " + client->cert_path + ";\n";
  FILE* f = std::fopen(conf.c_str(), "w");
  std::fprintf(f,
               "worker_processes %d;\ndaemon off;\npid %s;\nerror_log %s;\nworker_rlimit_nofile 20000;\n"
               "events { worker_connections 20000; }\n"
               "http {\n  access_log off;\n  keepalive_requests 1000000;\n  keepalive_timeout 300s;\n"
               "  server {\n    listen 127.0.0.1:%d ssl%s;\n    http2_max_concurrent_streams 100;\n"
               "    ssl_protocols TLSv1.3;\n"
               "    ssl_certificate %s;\n    ssl_certificate_key %s;\n%s"
               "    location = /v1/status {\n      default_type \"application/json; charset=utf-8\";\n"
               "      add_header Cache-Control no-store;\n      add_header X-Content-Type-Options nosniff;\n"
               "      return 200 '{\"ok\":true}\\n';\n    }\n  }\n}\n",
               kNginxWorkers, (dir / (name + ".pid")).string().c_str(), (dir / "error.log").string().c_str(), n.port,
               h2 ? " http2" : "", cert.cert_path.c_str(), cert.key_path.c_str(), verify.c_str());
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

// The flood on one server: resident memory idle, under the flood, and after;
// h2: its connections speak HTTP/2.
Memory Flood(int port, pid_t server, bool h2 = false) {
  SSL_CTX* ctx = ClientContext(nullptr, h2);
  auto get = [h2](TlsConn& c) { return h2 ? bench::H2GetOnce(c.ssl) : c.Get(); };
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Memory m;
  m.idle = ResidentBytes(server);
  std::vector<std::unique_ptr<TlsConn>> held;
  for (int i = 0; i < kFloodIdle; ++i) {
    auto c = std::make_unique<TlsConn>();
    if (!c->Open(ctx, port) || !get(*c)) {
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
        if (!c.Open(ctx, port) || !get(c)) ++failed;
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

constexpr int kHostileEach = 4;
const char* const kHostileCases[] = {"rapid_reset",     "continuation_flood", "large_head", "table_size_update",
                                     "huge_field",      "huffman_garbage",    "settings_flood", "ping_flood",
                                     "empty_data_flood", "priority_storm"};

// The hostile cases on one server, kHostileEach connections of each at
// once: resident memory idle, the most while they ran, and after.
Memory Hostile(int port, pid_t server) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Memory m;
  m.idle = m.peak = ResidentBytes(server);
  std::atomic<bool> done = false;
  std::thread watch([&] {
    while (!done) {
      m.peak = std::max(m.peak, ResidentBytes(server));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::vector<std::unique_ptr<testkit::Child>> clients;
  for (const char* name : kHostileCases) {
    for (int i = 0; i < kHostileEach; ++i) {
      // Each waits at most 2 s for the server to end its connection.
      clients.push_back(std::make_unique<testkit::Child>(
          std::vector<std::string>{"/usr/bin/python3", TAVREL_H2_HOSTILE, std::to_string(port), name, "2"}));
    }
  }
  int ended = 0;
  for (auto& c : clients) {
    const std::string out = c->Wait(std::chrono::seconds(30)).out;
    ended += out.ends_with("END\n") ? 1 : 0;
  }
  std::fprintf(stderr, "h2-hostile on port %d: the server ended %d of %zu connections\n", port, ended, clients.size());
  done = true;
  watch.join();
  std::this_thread::sleep_for(kFloodSettle);
  m.left = ResidentBytes(server);
  return m;
}

void PrintFlood(const char* variant, const char* server, const Memory& m) {
  constexpr double kMiB = 1 << 20;
  std::printf("%-12s %-8s idle %6.1f MiB, flood %6.1f MiB, left over %6.1f MiB (%+.1f MiB)\n", variant, server,
              m.idle / kMiB, m.peak / kMiB, m.left / kMiB, (double(m.left) - double(m.idle)) / kMiB);
}

void Print(const char* variant, const Figures& ours, const Figures& theirs) {
  std::printf("%-12s %-8s %12.0f %10.2f %10.1f\n", variant, "tavrel", ours.rps, ours.p99_ms, ours.cpu_us);
  std::printf("%-12s %-8s %12.0f %10.2f %10.1f\n", variant, "nginx", theirs.rps, theirs.p99_ms, theirs.cpu_us);
  if (theirs.rps > 0 && theirs.p99_ms > 0 && theirs.cpu_us > 0) {
    std::printf("%-12s ratio tavrel/nginx: requests/s %.2f, p99 latency %.2f, CPU per request %.2f\n", variant,
                ours.rps / theirs.rps, ours.p99_ms / theirs.p99_ms, ours.cpu_us / theirs.cpu_us);
  }
}

struct Served {
  int port = 0;
  pid_t pid = 0;  // the process whose CPU time (with its children's) is the server's
};

// One slice of load on a port for some seconds.
using Slice = std::function<Figures(int port, int seconds)>;

// Load on the two servers in alternating slices (which goes first swaps
// each time), after an unmeasured one on each: requests per second over all
// slices, p99 latency the slices' mean, CPU per request the servers' CPU
// time over their requests.
std::pair<Figures, Figures> Alternate(const Served& ours, const Served& nginx, int seconds, const Slice& load) {
  const int each = std::max(1, seconds / kSlices);
  load(ours.port, 1);
  load(nginx.port, 1);
  Figures out[2];
  double cpu[2] = {}, requests[2] = {};
  for (int i = 0; i < kSlices; ++i) {
    for (int k : {i % 2, 1 - i % 2}) {
      const Served& s = k == 0 ? ours : nginx;
      double before = CpuSeconds(s.pid);
      Figures f = load(s.port, each);
      double used = CpuSeconds(s.pid) - before;
      std::fprintf(stderr, "slice %d, %s: %.0f requests/s, p99 %.2f ms, CPU %.1f us/request\n", i,
                   k == 0 ? "tavrel" : "nginx", f.rps, f.p99_ms, f.rps > 0 ? used * 1e6 / (f.rps * each) : 0);
      cpu[k] += used;
      requests[k] += f.rps * each;
      out[k].p99_ms += f.p99_ms / kSlices;
    }
  }
  for (int k : {0, 1}) {
    out[k].rps = requests[k] / (kSlices * each);
    out[k].cpu_us = requests[k] > 0 ? cpu[k] * 1e6 / requests[k] : 0;
  }
  return {out[0], out[1]};
}

// The servers' CPUs and the clients'; not apart when too few are given.
struct CpuSets {
  cpu_set_t servers{}, clients{};
  bool apart = false;
};

// Of the CPUs this runs on (taskset), the servers take the first few and
// the clients the others; on the whole machine, past the CPUs that take
// the interrupts. With fewer than the servers' and as many again for the
// clients, both share them.
CpuSets SplitCpus() {
  CpuSets s;
  cpu_set_t given{};
  if (::sched_getaffinity(0, sizeof given, &given) != 0) return s;
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &given)) cpus.push_back(i);
  }
  const bool whole = int(cpus.size()) >= int(std::thread::hardware_concurrency());
  const size_t first = whole ? kFirstServerCpu : 0;
  if (cpus.size() < first + 2 * kServerCpus) return s;
  for (size_t k = 0; k < cpus.size(); ++k) {
    CPU_SET(cpus[k], k >= first && k < first + kServerCpus ? &s.servers : &s.clients);
  }
  s.apart = true;
  return s;
}

// Runs start (which starts servers) on the servers' CPUs, which its
// processes inherit; the calling thread goes back to the clients' after.
template <class Start>
auto OnServerCpus(const CpuSets& cpus, Start start) {
  if (cpus.apart) ::sched_setaffinity(0, sizeof cpus.servers, &cpus.servers);
  auto started = start();
  if (cpus.apart) ::sched_setaffinity(0, sizeof cpus.clients, &cpus.clients);
  return started;
}

// Stops our server, telling its threads: more than its I/O threads and
// watcher means it took a handler for a blocked one.
void Stop(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) std::fprintf(stderr, "our server: %s\n", line.c_str());
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::string only = argc > 2 ? argv[2] : "";
  auto runs = [&](const char* variant) { return only.empty() || only == variant; };
  // Room for the idle connections (this process's children hold their
  // client ends, our server their other ends).
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const CpuSets cpus = SplitCpus();
  if (cpus.apart) {
    ::sched_setaffinity(0, sizeof cpus.clients, &cpus.clients);
    std::string servers;
    for (int i = 0; i < CPU_SETSIZE; ++i) {
      if (CPU_ISSET(i, &cpus.servers)) servers += (servers.empty() ? "" : ",") + std::to_string(i);
    }
    std::fprintf(stderr, "servers on CPUs %s, clients on the others given\n", servers.c_str());
  } else {
    std::fprintf(stderr, "servers and clients share the CPUs given\n");
  }
  testkit::TempDir dir;
  auto cert = testkit::MakeCert(dir.path(), "hub", "ec");
  auto owner = testkit::MakeCert(dir.path(), "owner", "ec");
  // Both servers of one variant, serving; ours stops with Stop, nginx
  // with its child.
  struct Pair {
    Served ours, nginx;
    Nginx process;
  };
  auto start = [&](const std::string& name, const testkit::Cert* client, bool h2 = false) {
    Pair p;
    p.ours.pid = OnServerCpus(cpus, [&] { return StartOurs(cert, client, p.ours.port); });
    p.process = OnServerCpus(cpus, [&] { return StartNginx(dir, name, cert, client, h2); });
    p.nginx.port = p.process.port;
    WaitServing(p.ours.port, client);
    WaitServing(p.nginx.port, client);
    p.nginx.pid = NginxMaster(dir, name);
    return p;
  };
  bool ok = true;
  // A variant of memory figures, measured on both servers.
  auto memory = [&](const char* variant, bool h2, const std::function<Memory(int, pid_t)>& measure) {
    if (!runs(variant)) return;
    Pair p = start(variant, nullptr, h2);
    Memory a = measure(p.ours.port, p.ours.pid);
    Memory b = measure(p.nginx.port, p.nginx.pid);
    PrintFlood(variant, "tavrel", a);
    PrintFlood(variant, "nginx", b);
    ok = ok && a.idle > 0 && b.idle > 0;
    Stop(p.ours.pid);
  };
  memory("flood", false, [](int port, pid_t pid) { return Flood(port, pid); });
  memory("h2-flood", true, [](int port, pid_t pid) { return Flood(port, pid, true); });
  memory("h2-hostile", true, Hostile);
  std::printf("%-12s %-8s %12s %10s %10s\n", "variant", "server", "requests/s", "p99 ms", "CPU us/req");

  if (runs("plain") || runs("idle")) {
    Pair p = start("plain", nullptr);
    if (runs("plain")) {
      auto [a, b] = Alternate(p.ours, p.nginx, seconds, Wrk);
      Print("plain", a, b);
      ok = ok && a.rps > 0 && b.rps > 0;
    }
    // Idle connections on each server, then load beside them.
    if (runs("idle")) {
      std::unique_ptr<IdleConnections> held_ours, held_nginx;
      double ours_each = IdleBytesEach(p.ours.port, p.ours.pid, held_ours);
      double nginx_each = IdleBytesEach(p.nginx.port, p.nginx.pid, held_nginx);
      auto [c, d] = Alternate(p.ours, p.nginx, seconds, Wrk);
      Print("idle+load", c, d);
      std::printf("%-12s memory per idle connection: tavrel %.0f B over %zu, nginx %.0f B over %zu connections\n",
                  "idle", ours_each, held_ours->count(), nginx_each, held_nginx->count());
      ok = ok && c.rps > 0 && d.rps > 0;
    }
    Stop(p.ours.pid);
  }
  if (runs("cert")) {
    Pair p = start("cert", &owner);
    auto [a, b] = Alternate(p.ours, p.nginx, seconds, [&](int port, int s) { return Load(port, &owner, s); });
    Print("client-cert", a, b);
    ok = ok && a.rps > 0 && b.rps > 0;
    Stop(p.ours.pid);
  }
  // HTTP/2, the client's context shared by its connections.
  auto h2_load = [](SSL_CTX* ctx) {
    return [ctx](int port, int s) {
      bench::H2Figures h = bench::H2Load(ctx, port, kH2Connections, kH2Streams, s);
      if (h.failed > 0) std::fprintf(stderr, "h2 on port %d: %ld failed\n", port, h.failed);
      return Figures{.rps = h.rps, .p99_ms = h.p99_ms};
    };
  };
  if (runs("h2")) {
    Pair p = start("h2", nullptr, true);
    SSL_CTX* ctx = ClientContext(nullptr, true);
    auto [a, b] = Alternate(p.ours, p.nginx, seconds, h2_load(ctx));
    Print("h2", a, b);
    SSL_CTX_free(ctx);
    std::unique_ptr<IdleConnections> held_ours, held_nginx;
    double ours_each = IdleBytesEach(p.ours.port, p.ours.pid, held_ours, true);
    double nginx_each = IdleBytesEach(p.nginx.port, p.nginx.pid, held_nginx, true);
    std::printf("%-12s memory per idle connection: tavrel %.0f B over %zu, nginx %.0f B over %zu connections\n",
                "h2-idle", ours_each, held_ours->count(), nginx_each, held_nginx->count());
    ok = ok && a.rps > 0 && b.rps > 0 && held_ours->count() > 0;
    Stop(p.ours.pid);
  }
  if (runs("h2-cert")) {
    Pair p = start("h2-cert", &owner, true);
    SSL_CTX* ctx = ClientContext(&owner, true);
    auto [a, b] = Alternate(p.ours, p.nginx, seconds, h2_load(ctx));
    Print("h2-cert", a, b);
    SSL_CTX_free(ctx);
    ok = ok && a.rps > 0 && b.rps > 0;
    Stop(p.ours.pid);
  }
  return ok ? 0 : 1;
}

#include "h2_load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tavrel::bench {
namespace {

using Clock = std::chrono::steady_clock;

// One client connection's session and what it measured.
struct Client {
  SSL* ssl = nullptr;
  nghttp2_session* session = nullptr;
  std::unordered_map<int32_t, Clock::time_point> started;
  std::vector<double> latencies_ms;
  long bad = 0;
  int in_flight = 0;

  ~Client() {
    if (session != nullptr) nghttp2_session_del(session);
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (frame->hd.type == NGHTTP2_HEADERS &&
        std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status" &&
        std::string_view(reinterpret_cast<const char*>(value), valuelen) != "200") {
      ++static_cast<Client*>(user)->bad;
    }
    return 0;
  }
  static int OnClose(nghttp2_session*, int32_t id, uint32_t error, void* user) {
    Client& c = *static_cast<Client*>(user);
    auto it = c.started.find(id);
    if (it == c.started.end()) return 0;
    if (error != NGHTTP2_NO_ERROR) ++c.bad;
    c.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
    c.started.erase(it);
    --c.in_flight;
    return 0;
  }

  bool Start(SSL* s) {
    ssl = s;
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnClose);
    const bool made = nghttp2_session_client_new(&session, cb, this) == 0;
    nghttp2_session_callbacks_del(cb);
    return made && nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0) == 0;
  }

  void Request() {
    static const std::string_view fields[][2] = {
        {":method", "GET"}, {":scheme", "https"}, {":authority", "hub"}, {":path", "/v1/status"}};
    nghttp2_nv nv[4];
    for (int i = 0; i < 4; ++i) {
      nv[i] = {reinterpret_cast<uint8_t*>(const_cast<char*>(fields[i][0].data())),
               reinterpret_cast<uint8_t*>(const_cast<char*>(fields[i][1].data())), fields[i][0].size(),
               fields[i][1].size(), NGHTTP2_NV_FLAG_NONE};
    }
    int32_t id = nghttp2_submit_request(session, nullptr, nv, 4, nullptr, nullptr);
    if (id > 0) {
      started[id] = Clock::now();
      ++in_flight;
    }
  }

  // Writes what the session has queued, then reads once and hands it over.
  bool Turn() {
    std::string out;
    while (true) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n < 0) return false;
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), size_t(n));
    }
    if (!out.empty() && SSL_write(ssl, out.data(), int(out.size())) <= 0) return false;
    if (in_flight == 0 && nghttp2_session_want_write(session) == 0) return true;
    char buf[16384];
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return false;
    return nghttp2_session_mem_recv(session, reinterpret_cast<uint8_t*>(buf), size_t(n)) == n;
  }
};

SSL* Connect(SSL_CTX* ctx, int port, int& fd) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return nullptr;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) == 1) return ssl;
  SSL_free(ssl);
  return nullptr;
}

}  // namespace

bool H2GetOnce(SSL* ssl) {
  Client c;
  if (!c.Start(ssl)) return false;
  c.Request();
  while (c.in_flight > 0) {
    if (!c.Turn()) return false;
  }
  // The SETTINGS acknowledgement, and nothing more.
  return c.Turn() && c.bad == 0;
}

H2Figures H2Load(SSL_CTX* ctx, int port, int connections, int streams, int seconds) {
  std::vector<Client> clients(static_cast<size_t>(connections));
  std::atomic<long> failed = 0;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (auto& c : clients) {
    threads.emplace_back([&] {
      int fd = -1;
      SSL* ssl = Connect(ctx, port, fd);
      bool ok = ssl != nullptr && c.Start(ssl);
      while (ok && Clock::now() < until) {
        while (c.in_flight < streams) c.Request();
        ok = c.Turn();
      }
      if (!ok) ++failed;
      if (ssl != nullptr) SSL_free(ssl);
      if (fd >= 0) ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  H2Figures f;
  for (auto& c : clients) {
    all.insert(all.end(), c.latencies_ms.begin(), c.latencies_ms.end());
    f.failed += c.bad;
  }
  f.failed += failed;
  if (all.empty()) return f;
  std::sort(all.begin(), all.end());
  f.rps = double(all.size()) / seconds;
  f.p99_ms = all[all.size() * 99 / 100];
  return f;
}

}  // namespace tavrel::bench

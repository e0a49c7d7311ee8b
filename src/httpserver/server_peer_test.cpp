// The server against real clients on loopback: curl and openssl s_client.
#include "httpserver/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <malloc.h>

#include <algorithm>
#include <fstream>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/cancel.h"
#include "base/log.h"
#include "httpserver/event_stream.h"
#include "httpserver/file_reply.h"
#include "httpserver/mux.h"
#include "httpserver/reply.h"
#include "httpserver/server_testing.h"
#include "httpserver/tls_testing.h"
#include "testkit/certs.h"
#include "testkit/netns.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"

namespace tavrel::httpserver {
namespace {

using namespace std::chrono_literals;

// OpenSSL's heap in bytes, counted from before its first allocation: the
// server's alone in tests whose clients are other processes.
std::atomic<int64_t> tls_heap_bytes{0};
void* CountedMalloc(size_t n, const char*, int) {
  void* p = std::malloc(n);
  if (p != nullptr) tls_heap_bytes += int64_t(malloc_usable_size(p));
  return p;
}
void* CountedRealloc(void* p, size_t n, const char*, int) {
  const int64_t before = p != nullptr ? int64_t(malloc_usable_size(p)) : 0;
  void* q = std::realloc(p, n);
  if (q != nullptr) {
    tls_heap_bytes += int64_t(malloc_usable_size(q)) - before;
  } else if (n == 0) {
    tls_heap_bytes -= before;
  }
  return q;
}
void CountedFree(void* p, const char*, int) {
  if (p != nullptr) tls_heap_bytes -= int64_t(malloc_usable_size(p));
  std::free(p);
}
const bool tls_heap_counted = CRYPTO_set_mem_functions(CountedMalloc, CountedRealloc, CountedFree) == 1;

base::Bytes PemEcPoint(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  int len = i2d_X509(cert, nullptr);
  base::Bytes der(size_t(len), 0);
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  X509_free(cert);
  return CertEcPoint(der);
}

// TestRoutes unless a test gives others.
struct Running : TestServer {
  explicit Running(ServerOptions options, RouteTable routes = TestRoutes(),
                   Listener listener = Listen("127.0.0.1:0", false))
      : TestServer(std::move(options), std::move(routes), std::move(listener)) {}
};

class TlsServer : public TlsTest {
 protected:
  static void SetUpTestSuite() {
    TlsTest::SetUpTestSuite();
    stranger_ = new testkit::Cert(testkit::MakeCert(dir_->path(), "stranger", "ec"));
    rsa_ = new testkit::Cert(testkit::MakeCert(dir_->path(), "rsa", "rsa"));
    ed_ = new testkit::Cert(testkit::MakeCert(dir_->path(), "ed", "ed25519"));
  }
  static void TearDownTestSuite() {
    delete stranger_;
    delete rsa_;
    delete ed_;
    TlsTest::TearDownTestSuite();
  }

  // Over HTTP/1.1, which these tests are about; h2_peer_test.cpp asks the
  // same over HTTP/2.
  static testkit::Result Curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-sk", "--http1.1", "--max-time", "30", "-o", "-", "-D", "/dev/stderr"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testkit::Run(argv);
  }
  static std::vector<std::string> SClient(const Running& s, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", s.HostPort(), "-servername", "hub"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  static inline testkit::Cert *stranger_ = nullptr, *rsa_ = nullptr, *ed_ = nullptr;
};

TEST_F(TlsServer, ServesJsonOverTls13WithAlpnHttp11) {
  Running s(Options());
  auto r = Curl({s.Url("/v1/status")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"ok\":true}\n");
  EXPECT_NE(r.err.find("HTTP/1.1 200 OK"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Cache-Control: no-store"), std::string::npos);
  EXPECT_NE(r.err.find("X-Content-Type-Options: nosniff"), std::string::npos);
  EXPECT_NE(r.err.find("Content-Type: application/json; charset=utf-8"), std::string::npos);

  // Ours first: a client offering both gets h2, one offering HTTP/1.1 alone gets that.
  auto hello = testkit::Run(SClient(s, {"-alpn", "http/1.1,h2"}), "Q\n");
  EXPECT_NE(hello.out.find("New, TLSv1.3"), std::string::npos) << hello.out;
  EXPECT_NE(hello.out.find("ALPN protocol: h2"), std::string::npos) << hello.out;
  auto http11 = testkit::Run(SClient(s, {"-alpn", "http/1.1"}), "Q\n");
  EXPECT_NE(http11.out.find("ALPN protocol: http/1.1"), std::string::npos) << http11.out;
}

TEST_F(TlsServer, RefusesTls12AndForeignAlpn) {
  Running s(Options());
  auto curl = Curl({"--tls-max", "1.2", s.Url("/v1/status")});
  EXPECT_NE(curl.exit_code, 0);
  EXPECT_EQ(curl.out, "");
  auto old = testkit::Run(SClient(s, {"-tls1_2", "-brief"}), "Q\n");
  EXPECT_NE(old.exit_code, 0);
  EXPECT_EQ(old.err.find("Protocol version"), std::string::npos) << old.err;
  auto foreign = testkit::Run(SClient(s, {"-alpn", "spdy/3.1", "-brief"}), "Q\n");
  EXPECT_NE(foreign.exit_code, 0);
  EXPECT_NE(foreign.err.find("no application protocol"), std::string::npos) << foreign.err;
}

TEST_F(TlsServer, ErrorShapesOverTheWire) {
  Running s(Options());
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string status_line, body;
  } cases[] = {
      {"other method", {"-X", "DELETE", s.Url("/v1/status")}, "HTTP/1.1 404 Not Found",
       R"({"error":{"code":"not_found","message":"no such endpoint"}})"},
      {"trailing slash", {s.Url("/v1/status/")}, "HTTP/1.1 404 Not Found",
       R"({"error":{"code":"not_found","message":"no such endpoint"}})"},
      {"bad json", {"-H", "Content-Type: application/json", "--data-binary", "{", s.Url("/v1/echo")},
       "HTTP/1.1 400 Bad Request", R"({"error":{"code":"bad_json","message":"request body is not valid JSON"}})"},
      {"media type", {"-H", "Content-Type: text/json", "--data-binary", R"({"a":"x"})", s.Url("/v1/echo")},
       "HTTP/1.1 415 Unsupported Media Type",
       R"({"error":{"code":"unsupported_media_type","message":"Content-Type must be application/json"}})"},
      {"unknown field",
       {"-H", "Content-Type: application/json", "--data-binary", R"({"a":"x","b":1})", s.Url("/v1/echo")},
       "HTTP/1.1 422 Unprocessable Entity",
       R"({"error":{"code":"invalid_request","message":"unknown field or wrong type in the request"}})"},
      {"rate limited", {s.Url("/v1/limited")}, "HTTP/1.1 429 Too Many Requests",
       R"({"error":{"code":"rate_limited","message":"too many attempts","retry_after":30}})"},
      {"panic", {s.Url("/v1/panic")}, "HTTP/1.1 500 Internal Server Error",
       R"({"error":{"code":"internal","message":"internal error"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Curl(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find(c.status_line), std::string::npos) << r.err;
    EXPECT_EQ(r.out, c.body + "\n");
    if (c.name == "rate limited") {
      EXPECT_NE(r.err.find("Retry-After: 30"), std::string::npos);
    }
    if (c.status_line.find("404") != std::string::npos) {
      EXPECT_EQ(r.err.find("Cache-Control"), std::string::npos) << r.err;
    }
  }
}

TEST_F(TlsServer, HeadIsServedByTheGetRouteWithoutBody) {
  Running s(Options());
  auto r = Curl({"-I", s.Url("/v1/status")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("HTTP/1.1 200 OK"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Content-Length: 12"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Cache-Control: no-store"), std::string::npos) << r.err;
}

TEST_F(TlsServer, StreamedReplyArrivesInChunks) {
  Running s(Options());
  auto r = Curl({s.Url("/v1/stream")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "data: one\n\ndata: two\n\n");
  EXPECT_NE(r.err.find("Transfer-Encoding: chunked"), std::string::npos) << r.err;
}

TEST_F(TlsServer, BodyLimits) {
  Running s(Options());
  auto body_of = [](size_t size) {
    std::string prefix = R"({"a":")", suffix = R"("})";
    return prefix + std::string(size - prefix.size() - suffix.size(), 'x') + suffix;
  };
  struct Case {
    std::string name, method, path;
    size_t size;
    bool chunked;
    std::string status_line;
  } cases[] = {
      {"1 MiB exactly", "POST", "/v1/echo", 1 << 20, false, "HTTP/1.1 200 OK"},
      {"one byte more", "POST", "/v1/echo", (1 << 20) + 1, false, "HTTP/1.1 413 Payload Too Large"},
      {"chunked past the limit", "POST", "/v1/echo", (1 << 20) + 1, true, "HTTP/1.1 413 Payload Too Large"},
      {"4 KiB route", "PUT", "/v1/audio", 4096, false, "HTTP/1.1 204 No Content"},
      {"4 KiB route, one more", "PUT", "/v1/audio", 4097, false, "HTTP/1.1 413 Payload Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = (*dir_ / "body.json").string();
    {
      FILE* f = std::fopen(path.c_str(), "wb");
      std::string body = body_of(c.size);
      std::fwrite(body.data(), 1, body.size(), f);
      std::fclose(f);
    }
    std::vector<std::string> args = {"-X", c.method, "-H", "Content-Type: application/json", "--data-binary",
                                     "@" + path};
    if (c.chunked) args.insert(args.end(), {"-H", "Transfer-Encoding: chunked"});
    args.push_back(s.Url(c.path));
    auto r = Curl(args);
    EXPECT_NE(r.err.find(c.status_line), std::string::npos) << r.err;
    if (c.status_line.find("413") != std::string::npos) {
      EXPECT_EQ(r.out, R"({"error":{"code":"too_large","message":"request body too large"}})" "\n");
    }
  }
}

TEST_F(TlsServer, OversizedHeadersAreRefused) {
  Running s(Options());
  auto r = Curl({"-H", "X-Big: " + std::string(20000, 'a'), s.Url("/v1/status")});
  EXPECT_NE(r.err.find("HTTP/1.1 431"), std::string::npos) << r.err;
  auto fine = Curl({"-H", "X-Big: " + std::string(8000, 'a'), s.Url("/v1/status")});
  EXPECT_NE(fine.err.find("HTTP/1.1 200"), std::string::npos) << fine.err;
}

TEST_F(TlsServer, TimeOutsCloseTheConnection) {
  ServerOptions o = Options();
  o.read_header_timeout = 300ms;
  o.read_timeout = 600ms;
  o.idle_timeout = 300ms;
  Running s(o);

  {
    // A TCP peer that never starts TLS.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(std::stoi(s.Port())));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    timeval guard{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
    ::close(fd);
  }
  struct Case {
    std::string name, send;
    bool answered;
  } cases[] = {
      {"head never ends", "GET /v1/status HTTP/1.1\r\nHost: hub\r\n", false},
      {"body never ends", "POST /v1/echo HTTP/1.1\r\nHost: hub\r\nContent-Length: 100\r\n\r\n{\"a\"", false},
      {"idle after a reply", "GET /v1/status HTTP/1.1\r\nHost: hub\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::Child client(SClient(s, {"-quiet"}));
    client.Write(c.send);
    // s_client ends when the server closes the connection.
    auto r = client.Wait();
    EXPECT_NE(r.exit_code, -1) << "still connected";
    EXPECT_EQ(r.out.find("HTTP/1.1 200 OK") != std::string::npos, c.answered) << r.out;
  }
}

TEST_F(TlsServer, ClientCertificateCheckFailsClosed) {
  base::Bytes owner_point = PemEcPoint(owner_->cert_pem);
  base::Bytes throwing_point = PemEcPoint(stranger_->cert_pem);
  std::atomic<int> checks = 0;
  Running s(Options([&](const ClientCertificate& cert) {
    ++checks;
    EXPECT_FALSE(cert.chain.empty());
    if (cert.ec_point == throwing_point) throw std::runtime_error("store unavailable");
    return cert.ec_point == owner_point;
  }));
  auto with = [&](const testkit::Cert* c) {
    std::vector<std::string> args;
    if (c != nullptr) args = {"--cert", c->cert_path, "--key", c->key_path};
    args.push_back(s.Url("/v1/whoami"));
    return Curl(args);
  };

  auto owner = with(owner_);
  ASSERT_EQ(owner.exit_code, 0) << owner.err;
  EXPECT_EQ(owner.out, "{\"key\":\"" + base::HexEncode(owner_point) + "\"}\n");
  EXPECT_EQ(owner_point.size(), 65u);

  struct Case {
    std::string name;
    const testkit::Cert* cert;
    bool checked;
  } refused[] = {
      {"no certificate", nullptr, false},
      {"check throws", stranger_, true},
      {"RSA key", rsa_, false},
      {"Ed25519 key", ed_, false},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    int before = checks;
    auto r = with(c.cert);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(checks - before, c.checked ? 1 : 0);
  }

  auto other = testkit::MakeCert(dir_->path(), "other", "ec");
  EXPECT_NE(with(&other).exit_code, 0);

  auto bare = testkit::Run(SClient(s, {"-brief"}), "GET /v1/whoami HTTP/1.1\r\nHost: hub\r\n\r\n");
  EXPECT_EQ(bare.out.find("HTTP/1.1"), std::string::npos) << bare.out;
}

TEST_F(TlsServer, CloseConnectionsByClientKey) {
  base::Bytes owner_point = PemEcPoint(owner_->cert_pem);
  Running s(Options([](const ClientCertificate&) { return true; }));
  testkit::Child owner(SClient(s, {"-quiet", "-cert", owner_->cert_path, "-key", owner_->key_path}));
  testkit::Child stranger(SClient(s, {"-quiet", "-cert", stranger_->cert_path, "-key", stranger_->key_path}));
  for (auto* c : {&owner, &stranger}) {
    c->Write("GET /v1/whoami HTTP/1.1\r\nHost: hub\r\n\r\n");
    ASSERT_TRUE(c->ReadUntil("}\n"));
  }
  EXPECT_EQ(s.server().CloseConnections([&](const ConnectionInfo& c) { return c.client_key == owner_point; }), 1u);
  EXPECT_NE(owner.Wait().exit_code, -1);
  // The other device stays connected and is served.
  stranger.Write("GET /v1/status HTTP/1.1\r\nHost: hub\r\n\r\n");
  EXPECT_TRUE(stranger.ReadUntil("{\"ok\":true}"));
}

// The test routes and GET /v1/wait, which fires entered and answers once
// release fires.
RouteTable RoutesWithWait(base::Signal& entered, base::Signal& release) {
  RouteTable routes = TestRoutes();
  routes.push_back({"GET", "/v1/wait",
                    [&](ResponseWriter& w, Request&) {
                      entered.Fire();
                      release.Wait(std::stop_token());
                      WriteJson(w, 200, json::Json{{"done", true}});
                    },
                    0});
  return routes;
}

TEST_F(TlsServer, ShutdownLetsARequestInFlightFinish) {
  base::Signal entered, release;
  Running s(Options(), RoutesWithWait(entered, release));
  testkit::Child client({"curl", "-sk", "--max-time", "30", s.Url("/v1/wait")});
  entered.Wait(std::stop_token());
  std::atomic<bool> drained = false;
  std::thread stopper([&] { drained = s.server().Shutdown(30s); });
  release.Fire();
  auto r = client.Wait();
  stopper.join();
  EXPECT_EQ(r.out, "{\"done\":true}\n");
  EXPECT_TRUE(drained);
  EXPECT_NE(Curl({s.Url("/v1/status")}).exit_code, 0);
}

// A TCP connection to the server from a test thread.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  timeval guard{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
  return fd;
}

// Everything the server sends until it closes (or the guard passes).
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
  return out;
}

TEST(PlainServer, NewConnectionsTakeThePlaceOfIdleOnesPastTheCap) {
  ServerOptions options;
  options.max_connections = 2;
  Running s(options);
  const std::string url = "http://127.0.0.1:" + s.Port() + "/v1/status";
  int idle[2] = {Connect(std::stoi(s.Port())), Connect(std::stoi(s.Port()))};
  // Both idle connections are in the table before curl comes.
  ASSERT_TRUE(testkit::WaitUntil([&] { return s.server().CloseConnections([](auto&) { return false; }) == 0; }));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(testkit::Run({"curl", "-s", "--max-time", "30", url}).out, "{\"ok\":true}\n");
  }
  // The oldest idle connection gave its place first.
  char byte;
  EXPECT_EQ(::recv(idle[0], &byte, 1, 0), 0);
  for (int fd : idle) ::close(fd);
}

TEST(PlainServer, ConnectionsQueuedBeforeServingAreAllServed) {
  // More than the server takes from the listening socket at one go: the
  // rest must not wait for yet another connection to come.
  Listener listener = Listen("127.0.0.1:0", false);
  const int port = listener.Port();
  const std::string request = "GET /v1/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < 200; ++i) {
    fds.push_back(Connect(port));
    ASSERT_GE(fds.back(), 0);
    ASSERT_EQ(::send(fds.back(), request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  }
  ServerOptions options;
  options.max_connections_per_address = fds.size();
  Running s(options, TestRoutes(), std::move(listener));
  // The last to come, first: those are the ones left in the queue.
  for (auto fd = fds.rbegin(); fd != fds.rend(); ++fd) {
    ASSERT_THAT(ReadAll(*fd), testing::EndsWith("{\"ok\":true}\n"));
    ::close(*fd);
  }
}

// Resident memory of this process in bytes.
size_t ResidentBytes() {
  FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  size_t kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmRSS: %zu kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb * 1024;
}

TEST(PlainServer, ChunkExtensionAndTrailerFloodsStayWithinTheBufferCap) {
  RouteTable routes = TestRoutes();
  routes.push_back({"POST", "/v1/small",
                    [](ResponseWriter& w, Request& r) {
                      if (Decode(w, r, [](const json::Json&) {}, true)) w.WriteHeader(204);
                    },
                    64 * 1024});
  Running s(ServerOptions{}, routes);
  const std::string head = "POST /v1/small HTTP/1.1\r\nHost: hub\r\nTransfer-Encoding: chunked\r\n\r\n";
  constexpr size_t kFlood = 256 << 20;
  std::string extensions;
  for (int i = 0; i < 200; ++i) extensions += "1;e=" + std::string(1000, 'a') + "\r\nx\r\n";
  std::string fields;
  for (int i = 0; i < 20000; ++i) fields += "X-T" + std::to_string(i) + ": " + std::string(50, 'a') + "\r\n";
  struct Case {
    std::string name, start;
    size_t flood;  // bytes of 'a' sent after start
  } cases[] = {
      {"one endless chunk extension", head + "1;", kFlood},
      {"one endless trailer field", head + "1\r\nx\r\n0\r\nX-Flood: ", kFlood},
      {"small extensions past the body limit", head + extensions + "0\r\n\r\n", 0},
      {"many trailer fields", head + "1\r\nx\r\n0\r\n" + fields + "\r\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = ResidentBytes();
    int fd = Connect(std::stoi(s.Port()));
    ASSERT_GE(fd, 0);
    std::thread sender([&] {
      if (::send(fd, c.start.data(), c.start.size(), MSG_NOSIGNAL) < 0) return;
      std::string block(1 << 20, 'a');
      for (size_t sent = 0; sent < c.flood; sent += block.size()) {
        if (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) < 0) return;
      }
    });
    std::string reply = ReadAll(fd);
    sender.join();
    ::close(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply.substr(0, 200);
    EXPECT_LT(ResidentBytes(), before + (8 << 20));
  }
}

// An event stream to a client that asks for it and never reads: once the
// socket buffers and the detached body's backlog are full, the stream's
// writes wait, so it takes no more events and no more memory however fast
// they come. Closing the client ends the stream.
TEST(PlainServer, AnEventStreamToAClientThatNeverReadsStaysBounded) {
  const std::string data(64 * 1024, 'x');
  std::atomic<int64_t> made = 0;
  std::atomic<bool> ended = false;
  RouteTable routes = TestRoutes();
  routes.push_back({"GET", "/v1/events",
                    [&](ResponseWriter& w, Request& r) {
                      EventStream(w, r, base::SystemClock()).Run([&](StreamEvent& out, std::stop_token) {
                        ++made;
                        out = {"tick", data};
                        return StreamWait::kEvent;
                      });
                      ended = true;
                    },
                    0});
  Running s(ServerOptions{}, routes);
  const size_t before = ResidentBytes();
  const int fd = Connect(std::stoi(s.Port()));
  ASSERT_GE(fd, 0);
  const std::string request = "GET /v1/events HTTP/1.1\r\nHost: hub\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  // Until the count stands still for a second (bounded by the wait's limit).
  int64_t last = -1;
  int still = 0;
  ASSERT_TRUE(testkit::WaitUntil([&] {
    const int64_t now = made.load();
    still = now == last && now > 0 ? still + 1 : 0;
    last = now;
    if (still < 10) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return still >= 10;
  })) << made.load()
      << " events and counting";
  // The backlog (1 MiB) and the kernel's socket buffers, never the stream.
  EXPECT_LT(made.load() * int64_t(data.size()), int64_t(BodyStream::kBacklog) + (32 << 20));
  EXPECT_LT(ResidentBytes(), before + (48 << 20));
  ::close(fd);
  EXPECT_TRUE(testkit::WaitUntil([&] { return ended.load(); }));
}

// A reply may take as long as its reader reads; one whose reader takes none
// of it for the idle time-out (its TCP window held at zero) loses its
// connection, and the stream its memory.
TEST(PlainServer, AReaderThatTakesNothingForTheIdleTimeOutIsClosed) {
  const std::string data(64 * 1024, 'x');
  std::mutex mu;
  std::vector<std::string> ended;  // the remotes whose stream ended
  RouteTable routes = TestRoutes();
  routes.push_back({"GET", "/v1/events",
                    [&](ResponseWriter& w, Request& r) {
                      EventStream(w, r, base::SystemClock()).Run([&](StreamEvent& out, std::stop_token) {
                        out = {"tick", data};
                        return StreamWait::kEvent;
                      });
                      std::lock_guard lock(mu);
                      ended.push_back(r.remote);
                    },
                    0});
  ServerOptions o;
  o.idle_timeout = 300ms;
  Running s(o, routes);
  const std::string request = "GET /v1/events HTTP/1.1\r\nHost: hub\r\n\r\n";
  const int stuck = Connect(std::stoi(s.Port())), slow = Connect(std::stoi(s.Port()));
  ASSERT_GE(stuck, 0);
  ASSERT_GE(slow, 0);
  for (int fd : {stuck, slow}) {
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  }
  // The slow reader takes 256 KiB every 50 ms for 2 s, long past the time-out.
  std::vector<char> buf(256 * 1024);
  size_t got = 0;
  for (auto until = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < until;) {
    const ssize_t n = ::recv(slow, buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0) << "the slow reader lost its stream after " << got << " bytes";
    got += size_t(n);
    std::this_thread::sleep_for(50ms);
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(stuck, reinterpret_cast<sockaddr*>(&local), &len);
  const std::string stuck_remote = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(ended, std::vector<std::string>{stuck_remote});
  }
  EXPECT_GT(got, size_t(4 << 20));
  ::close(stuck);
  ::close(slow);
  EXPECT_TRUE(testkit::WaitUntil([&] {
    std::lock_guard lock(mu);
    return ended.size() == 2;
  }));
}

// One request's bytes on a fresh connection; everything the server sends
// back until it closes.
std::string Exchange(const Running& s, const std::string& request) {
  int fd = Connect(std::stoi(s.Port()));
  if (fd < 0) return "";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply = ReadAll(fd);
  ::close(fd);
  return reply;
}

std::string ErrorBody(const std::string& code, const std::string& message) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}\n";
}

// What the server refuses before a handler runs carries the same error
// object as a handler's refusal, and closes the connection.
TEST(PlainServer, RefusalsBeforeAHandlerCarryTheErrorObject) {
  RouteTable routes = TestRoutes();
  routes.push_back({"POST", "/v1/raw", [](ResponseWriter& w, Request& r) { WriteJson(w, 200, r.Body().size()); }, 16});
  Running s(ServerOptions{}, routes);
  const std::string close = "Host: hub\r\nConnection: close\r\n";
  struct Case {
    std::string name, request, status_line, body;
  } cases[] = {
      {"no request line", "NOT A REQUEST\r\n\r\n", "HTTP/1.1 400 Bad Request",
       ErrorBody("bad_request", "the request could not be read")},
      {"two lengths", "POST /v1/echo HTTP/1.1\r\n" + close + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
       "HTTP/1.1 400 Bad Request", ErrorBody("bad_request", "the request could not be read")},
      {"head too large", "GET /v1/status HTTP/1.1\r\n" + close + "X-Big: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", ErrorBody("too_large", "request header fields too large")},
      {"body read by its handler past the limit",
       "POST /v1/raw HTTP/1.1\r\n" + close + "Content-Length: 17\r\n\r\n" + std::string(17, 'x'),
       "HTTP/1.1 413 Payload Too Large", ErrorBody("too_large", "request body too large")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = Exchange(s, c.request);
    EXPECT_EQ(reply.rfind(c.status_line + "\r\n", 0), 0u) << reply.substr(0, 300);
    EXPECT_NE(reply.find("\r\nContent-Type: application/json; charset=utf-8\r\n"), std::string::npos) << reply;
    const size_t body = reply.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << reply;
    EXPECT_EQ(reply.substr(body + 4), c.body);
    EXPECT_NE(reply.find("\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n"), std::string::npos);
  }
  // The same refusal from openssl's client over TLS is covered by
  // OversizedHeadersAreRefused; the body reaches curl there too.
}

// Only a final, single "chunked" frames a body: with any other coding the
// server and a proxy in front of it could split the bytes into different
// requests, so the request is refused and nothing after it is read.
TEST(PlainServer, RequestsWithOtherTransferCodingsAreRefused) {
  Running s(ServerOptions{});
  const std::string smuggled = "GET /v1/status HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n\r\n";
  const std::string chunks = "9\r\n{\"a\":\"x\"}\r\n0\r\n\r\n";
  auto post = [&](const std::string& method, const std::string& codings) {
    return method + " /v1/echo HTTP/1.1\r\nHost: hub\r\nContent-Type: application/json\r\n" + codings + "\r\n" +
           chunks + smuggled;
  };
  const std::string bad = ErrorBody("bad_request", "the request body's transfer coding is not valid");
  const std::string unsupported = ErrorBody("unsupported", "transfer codings other than chunked are not supported");
  struct Case {
    std::string name, request, status_line, body;
  } cases[] = {
      {"chunked", post("POST", "Transfer-Encoding: chunked\r\n"), "HTTP/1.1 200 OK", "{\"size\":1}\n"},
      {"chunked, identity", post("POST", "Transfer-Encoding: chunked, identity\r\n"), "HTTP/1.1 400 Bad Request", bad},
      {"xchunked", post("POST", "Transfer-Encoding: xchunked\r\n"), "HTTP/1.1 400 Bad Request", bad},
      {"chunked twice", post("POST", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"),
       "HTTP/1.1 400 Bad Request", ErrorBody("bad_request", "the request could not be read")},  // the parser's
      {"gzip, chunked", post("POST", "Transfer-Encoding: gzip, chunked\r\n"), "HTTP/1.1 501 Not Implemented",
       unsupported},
      {"gzip then chunked", post("POST", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"),
       "HTTP/1.1 501 Not Implemented", unsupported},
      {"HTTP/1.0",
       "POST /v1/echo HTTP/1.0\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks,
       "HTTP/1.1 400 Bad Request", bad},
      {"HEAD", post("HEAD", "Transfer-Encoding: chunked, identity\r\n"), "HTTP/1.1 400 Bad Request", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = Exchange(s, c.request);
    // The first reply only: a kept-alive connection then answers the GET
    // sent after the body, which is no smuggling when the body was chunked.
    if (c.name == "chunked") {
      EXPECT_NE(reply.find("{\"ok\":true}"), std::string::npos) << reply;
      reply = reply.substr(0, reply.find("HTTP/1.1", 1));
    } else {
      EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << "the bytes after the head were read: " << reply;
      EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
    }
    EXPECT_EQ(reply.rfind(c.status_line + "\r\n", 0), 0u) << reply.substr(0, 300);
    const size_t body = reply.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << reply;
    EXPECT_EQ(reply.substr(body + 4), c.body);
  }
}

TEST_F(TlsServer, HandlerSeesItsStopTokenWhenTheClientLeaves) {
  base::Signal entered, stopped;
  RouteTable routes = TestRoutes();
  routes.push_back({"GET", "/v1/hang",
                    [&](ResponseWriter&, Request& r) {
                      entered.Fire();
                      base::Signal never;
                      never.Wait(r.stop);
                      if (r.stop.stop_requested()) stopped.Fire();
                    },
                    0});
  Running s(Options(), routes);
  testkit::Child client({"curl", "-sk", "--max-time", "30", s.Url("/v1/hang")});
  ASSERT_TRUE(testkit::WaitUntil([&] { return entered.Fired(); }));
  EXPECT_FALSE(stopped.Fired());
  client.Kill();
  EXPECT_TRUE(testkit::WaitUntil([&] { return stopped.Fired(); }));
}

TEST_F(TlsServer, ShutdownFiresTheStopTokenOfARequestInFlight) {
  base::Signal entered;
  RouteTable routes = TestRoutes();
  routes.push_back({"GET", "/v1/hang",
                    [&](ResponseWriter& w, Request& r) {
                      entered.Fire();
                      base::Signal never;
                      never.Wait(r.stop);
                      WriteJson(w, 503, json::Json{{"stopping", true}});
                    },
                    0});
  Running s(Options(), routes);
  testkit::Child client({"curl", "-sk", "--max-time", "30", s.Url("/v1/hang")});
  ASSERT_TRUE(testkit::WaitUntil([&] { return entered.Fired(); }));
  EXPECT_TRUE(s.server().Shutdown(30s));
  EXPECT_EQ(client.Wait().out, "{\"stopping\":true}\n");
}

TEST_F(TlsServer, DetachedBodyHoldsNoHandlerThread) {
  base::Signal more;
  std::thread streamer;
  RouteTable routes = TestRoutes();
  routes.push_back({"GET", "/v1/events",
                    [&](ResponseWriter& w, Request&) {
                      w.Header().Set("Content-Type", "text/event-stream");
                      w.Write("data: one\n\n");
                      std::shared_ptr<BodyStream> stream = w.Detach();
                      streamer = std::thread([&more, stream] {
                        more.Wait(stream->stop());
                        stream->Write("data: two\n\n");
                        stream->Close();
                      });
                    },
                    0});
  // One thread in all: a handler that kept it would hold up every request.
  ServerOptions o = Options();
  o.io_threads = 1;
  o.handler_threads = 0;
  Running s(o, routes);
  testkit::Child events({"curl", "-skN", "--max-time", "30", s.Url("/v1/events")});
  ASSERT_TRUE(events.ReadUntil("data: one\n\n"));
  // The only thread is free while the stream waits.
  EXPECT_EQ(Curl({s.Url("/v1/status")}).out, "{\"ok\":true}\n");
  more.Fire();
  auto r = events.Wait();
  streamer.join();
  EXPECT_EQ(r.out, "data: one\n\ndata: two\n\n");
}

TEST(PlainServer, ThreadsThatCannotStartAreReportedAndTheServerStillStops) {
  auto failing = [](std::function<void()>) -> std::thread { throw std::system_error(EAGAIN, std::generic_category()); };
  std::mutex mu;
  std::vector<std::string> logged;
  log::SetSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    logged.emplace_back(line);
  });
  auto logged_text = [&](std::string_view what) {
    std::lock_guard lock(mu);
    return std::any_of(logged.begin(), logged.end(), [&](const std::string& l) { return l.find(what) != l.npos; });
  };
  {
    // A handler that blocks its I/O thread asks for another thread, which
    // does not start: the handler still answers, and Close still ends Serve.
    ServerOptions o;
    o.io_threads = 1;
    // The server's watcher starts first; no thread after it does.
    o.start_thread = [started = false](std::function<void()> fn) mutable -> std::thread {
      if (std::exchange(started, true)) throw std::system_error(EAGAIN, std::generic_category());
      return std::thread(std::move(fn));
    };
    RouteTable routes = TestRoutes();
    routes.push_back({"GET", "/v1/slow",
                      [](ResponseWriter& w, Request&) {
                        std::this_thread::sleep_for(500ms);
                        WriteJson(w, 200, json::Json{{"ok", true}});
                      },
                      0});
    Running s(o, routes);
    auto r = testkit::Run({"curl", "-s", "--max-time", "30", "http://127.0.0.1:" + s.Port() + "/v1/slow"});
    EXPECT_EQ(r.out, "{\"ok\":true}\n");
    EXPECT_TRUE(logged_text("http: cannot start a handler thread"));
  }
  {
    // No I/O thread: Serve throws, the listener is closed, the server stops.
    ServerOptions o;
    o.io_threads = 2;
    o.start_thread = failing;
    Listener listener = Listen("127.0.0.1:0", false);
    int port = listener.Port();
    Server server(std::make_shared<Mux>(MuxOptions{}, TestRoutes()), o);
    try {
      server.Serve(std::move(listener));
      ADD_FAILURE() << "Serve returned";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "http: cannot start a server thread");
    }
    EXPECT_LT(Connect(port), 0);
    EXPECT_TRUE(logged_text("http: cannot start a server thread"));
  }
  log::SetSink({});
}

// A handler that holds the only I/O thread: one that sleeps or computes,
// even sharing its CPU, gets the loop another thread, so a second request is
// answered meanwhile; one whose thread only waits for a CPU gets none, as
// another thread would wait beside it, and stay.
TEST(PlainServer, AHeldHandlerGetsAnotherThreadUnlessItOnlyWaitsForACpu) {
  enum class Hold { kSleeps, kComputes, kComputesBesideAnother, kWaitsForACpu };
  cpu_set_t ours;
  ASSERT_EQ(::sched_getaffinity(0, sizeof ours, &ours), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &ours)) ++cpu;
  auto pin = [cpu] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::sched_setaffinity(0, sizeof one, &one);
  };
  for (Hold hold : {Hold::kSleeps, Hold::kComputes, Hold::kComputesBesideAnother, Hold::kWaitsForACpu}) {
    SCOPED_TRACE(int(hold));
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<bool> entered = false, release = false;
    // On the handler's CPU: beside it, or ahead of it once it takes the
    // idle policy.
    const bool shared_cpu = hold == Hold::kComputesBesideAnother || hold == Hold::kWaitsForACpu;
    std::thread spinner;
    if (shared_cpu) {
      spinner = std::thread([&] {
        pin();
        while (!release) {
        }
      });
    }
    RouteTable routes = TestRoutes();
    routes.push_back({"GET", "/v1/hold",
                      [&](ResponseWriter& w, Request&) {
                        if (shared_cpu) pin();
                        if (hold == Hold::kWaitsForACpu) {
                          sched_param idle{};
                          ::sched_setscheduler(0, SCHED_IDLE, &idle);
                        }
                        entered = true;
                        if (hold == Hold::kSleeps) {
                          std::unique_lock lock(mu);
                          cv.wait_for(lock, 60s, [&] { return release.load(); });
                        }
                        while (!release) {
                        }
                        WriteJson(w, 200, json::Json{{"ok", true}});
                      },
                      0});
    ServerOptions o;
    o.io_threads = 1;
    Running s(o, routes);
    const std::string base = "http://127.0.0.1:" + s.Port();
    testkit::Child held({"curl", "-s", "--max-time", "60", base + "/v1/hold"});
    EXPECT_TRUE(testkit::WaitUntil([&] { return entered.load(); }));
    if (hold == Hold::kWaitsForACpu) {
      // Long enough for the server to look at its threads several times.
      EXPECT_EQ(testkit::Run({"curl", "-s", "--max-time", "1", base + "/v1/status"}).out, "");
    } else {
      EXPECT_EQ(testkit::Run({"curl", "-s", "--max-time", "30", base + "/v1/status"}).out, "{\"ok\":true}\n");
    }
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    if (spinner.joinable()) spinner.join();
    EXPECT_EQ(held.Wait().out, "{\"ok\":true}\n");
  }
}

// One address of a namespace holds thousands of idle and half-open
// connections while the owner, from another address, is served every time.
TEST_F(TlsServer, OneHostCannotLockTheOwnerOut) {
  if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for a network namespace";
  testkit::Netns ns(testkit::UniqueName("lk"));
  ns.Exec("ip link add d0 type veth peer name d1 && ip link set d0 up && ip link set d1 up && "
          "ip addr add 10.57.0.1/24 dev d0 && ip addr add 10.57.0.2/24 dev d0 && ip addr add 10.57.0.3/24 dev d0");
  base::Bytes owner_point = PemEcPoint(owner_->cert_pem);
  struct Case {
    std::string name;
    bool owner_check;  // the API listener's; the pairing listener has none
    size_t max_connections;
  } cases[] = {
      {"pairing listener", false, 1024},
      {"pairing listener, total cap reached", false, 16},
      {"API listener, total cap reached", true, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o = c.owner_check ? Options([&](const ClientCertificate& cert) { return cert.ec_point == owner_point; })
                                    : Options();
    o.max_connections = c.max_connections;
    Listener listener;
    ns.Call([&] { listener = Listen("10.57.0.1:0", false); });
    std::string port = std::to_string(listener.Port());
    Running s(o, TestRoutes(), std::move(listener));
    testkit::Child flood({"ip", "netns", "exec", ns.name(), "/usr/bin/python3",
                          std::string(TAVREL_TESTDATA) + "/hold_connections.py", "10.57.0.2", "10.57.0.1", port, "2000"},
                         {.own_group = true});
    std::string ready = flood.WaitLine("ready", 120s);
    if (!c.owner_check) {
      EXPECT_NE(ready, "ready 0") << "the flood holds no idle connection";
    }
    for (int i = 0; i < 20; ++i) {
      std::vector<std::string> argv = {"ip", "netns", "exec", ns.name(), "curl", "-sk", "--max-time", "10",
                                       "--interface", "10.57.0.3", "--cert", owner_->cert_path, "--key",
                                       owner_->key_path, "https://10.57.0.1:" + port + "/v1/status"};
      EXPECT_EQ(testkit::Run(argv).out, "{\"ok\":true}\n") << "request " << i;
    }
    flood.CloseInput();
    flood.Wait();
  }
}

TEST(PlainServer, ServesAUnixSocketAcceptor) {
  testkit::TempDir dir;
  std::string path = (dir / "admin.sock").string();
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::acceptor acceptor(io, boost::asio::local::stream_protocol::endpoint(path));
  Running s(ServerOptions{}, TestRoutes(), Listener(acceptor.release()));
  auto r = testkit::Run({"curl", "-s", "--max-time", "30", "--unix-socket", path, "http://tavrel/v1/status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"ok\":true}\n");
}


// A file of 1 MiB + 17 bytes served with ranges, dates and HEAD, to curl.
class FileServer : public TlsServer {
 protected:
  static constexpr size_t kSize = (1 << 20) + 17;
  static constexpr int64_t kMtime = 1'767'268'800;  // Thu, 01 Jan 2026 12:00:00 GMT

  void SetUp() override {
    for (size_t i = 0; i < kSize; ++i) content_ += char('a' + i % 23);
    path_ = dir_->path() / "clip.mp4";
    std::ofstream(path_, std::ios::binary) << content_;
  }

  RouteTable Routes() {
    auto serve = [this](ResponseWriter& w, Request& r, uint64_t size) {
      const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      w.Header().Set("Content-Type", "video/mp4");
      ServeFile(w, r, fd, size, kMtime);
      close(fd);
    };
    return {
        {"GET", "/file", [=](ResponseWriter& w, Request& r) { serve(w, r, kSize); }, 0},
        // Claims more than the file holds: the body ends short.
        {"GET", "/short", [=](ResponseWriter& w, Request& r) { serve(w, r, kSize + 100); }, 0},
        // A stream that fails after its first part.
        {"GET", "/cut",
         [](ResponseWriter& w, Request&) {
           w.Write("first part");
           w.Flush();
           w.Abort();
         },
         0},
    };
  }

  std::string content_;
  std::filesystem::path path_;
};

TEST_F(FileServer, RangesDatesAndHead) {
  Running s(Options(), Routes());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string status;
    std::string body;
    std::vector<std::string> headers;
  } cases[] = {
      {"Whole", {}, "200", content_, {"Content-Length: 1048593", "Accept-Ranges: bytes",
                                       "Last-Modified: Thu, 01 Jan 2026 12:00:00 GMT"}},
      {"First", {"-r", "0-9"}, "206", content_.substr(0, 10), {"Content-Range: bytes 0-9/1048593", "Content-Length: 10"}},
      {"Suffix", {"-r", "-5"}, "206", content_.substr(kSize - 5), {"Content-Range: bytes 1048588-1048592/1048593"}},
      {"Open", {"-r", "1048576-"}, "206", content_.substr(1048576), {"Content-Length: 17"}},
      {"TwoRangesGetAll", {"-r", "0-1,5-6"}, "200", content_, {}},
      {"PastTheEnd", {"-r", "2000000-"}, "416", "", {"Content-Range: bytes */1048593"}},
      {"NotModified", {"-H", "If-Modified-Since: Thu, 01 Jan 2026 12:00:00 GMT"}, "304", "", {}},
      {"ModifiedSince", {"-H", "If-Modified-Since: Thu, 01 Jan 2026 11:59:59 GMT"}, "200", content_, {}},
      {"StaleIfRange", {"-r", "0-9", "-H", "If-Range: Wed, 31 Dec 2025 12:00:00 GMT"}, "200", content_, {}},
      {"FreshIfRange", {"-r", "0-9", "-H", "If-Range: Thu, 01 Jan 2026 12:00:00 GMT"}, "206", content_.substr(0, 10), {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back(s.Url("/file"));
    auto r = Curl(args);
    ASSERT_EQ(r.exit_code, 0) << c.name << " " << r.err;
    EXPECT_EQ(r.err.rfind("HTTP/1.1 " + c.status + " ", 0), 0u) << c.name << " " << r.err;
    EXPECT_EQ(r.out, c.body) << c.name;
    EXPECT_EQ(r.err.find("Transfer-Encoding"), std::string::npos) << c.name;
    for (const auto& h : c.headers) EXPECT_NE(r.err.find(h + "\r\n"), std::string::npos) << c.name << " " << h << r.err;
  }
  // HEAD: the head of the whole file (curl prints it) and no body.
  auto head = Curl({"-I", s.Url("/file")});
  ASSERT_EQ(head.exit_code, 0) << head.err;
  EXPECT_EQ(head.out.rfind("HTTP/1.1 200 ", 0), 0u) << head.out;
  EXPECT_NE(head.out.find("Content-Length: 1048593\r\n"), std::string::npos) << head.out;
  EXPECT_EQ(head.out.find(content_.substr(0, 20)), std::string::npos);
}

// A body that ends short of its length, or a stream that fails, reaches
// the client as cut, never as whole.
TEST_F(FileServer, FailedBodiesAreSeenCut) {
  Running s(Options(), Routes());
  for (const char* path : {"/short", "/cut"}) {
    auto r = Curl({s.Url(path)});
    EXPECT_EQ(r.exit_code, 18) << path << " " << r.err;  // CURLE_PARTIAL_FILE
  }
  // The connection still serves the next request after a whole one.
  auto both = Curl({s.Url("/file"), "-o", "/dev/null", s.Url("/file")});
  EXPECT_EQ(both.exit_code, 0) << both.err;
  EXPECT_EQ(both.out.size(), content_.size());
}

// A blocking TLS 1.3 client of the test's own, which can keep and offer a
// session and present any certificate.
class TlsClient {
 public:
  explicit TlsClient(const testkit::Cert* cert) : ctx_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    if (cert != nullptr) {
      SSL_CTX_use_certificate_file(ctx_, cert->cert_path.c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(ctx_, cert->key_path.c_str(), SSL_FILETYPE_PEM);
    }
  }
  ~TlsClient() {
    Drop();
    SSL_CTX_free(ctx_);
  }
  // A new connection, offering session when it is not null.
  bool Open(int port, SSL_SESSION* session = nullptr) {
    Drop();
    fd_ = Connect(port);
    if (fd_ < 0) return false;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (session != nullptr) SSL_set_session(ssl_, session);
    return SSL_connect(ssl_) == 1;
  }
  bool Send(std::string_view bytes) {
    size_t written = 0;
    return SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1 && written == bytes.size();
  }
  // Reads until the bytes received hold want count times (or the server
  // closes); what came.
  std::string ReadUntil(std::string_view want, int count = 1) {
    auto seen = [&] {
      int n = 0;
      for (size_t at = in_.find(want); at != std::string::npos; at = in_.find(want, at + want.size())) ++n;
      return n >= count;
    };
    char buf[4096];
    size_t got = 0;
    while (!seen() && SSL_read_ex(ssl_, buf, sizeof buf, &got) == 1) in_.append(buf, got);
    ERR_clear_error();
    return std::exchange(in_, "");
  }
  // What one read gives: the plain text of one TLS record.
  std::string ReadRecord() {
    char buf[16384];
    size_t got = 0;
    return SSL_read_ex(ssl_, buf, sizeof buf, &got) == 1 ? std::string(buf, got) : "";
  }
  bool Reused() const { return SSL_session_reused(ssl_) == 1; }
  // The session of the open connection, once its tickets came.
  SSL_SESSION* Session() const { return SSL_get1_session(ssl_); }

 private:
  void Drop() {
    // Shut down, not dropped: a session whose connection just ends is
    // taken for a broken one and no longer offered.
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    if (fd_ >= 0) ::close(fd_);
    ssl_ = nullptr;
    fd_ = -1;
    in_.clear();
  }
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  std::string in_;
};

using SessionPtr = std::unique_ptr<SSL_SESSION, void (*)(SSL_SESSION*)>;

constexpr std::string_view kWhoAmI = "GET /v1/whoami HTTP/1.1\r\nHost: hub\r\n\r\n";

// A resumed session skips the certificate exchange: it keeps the key it was
// made with whatever certificate the client holds now, the check runs on it
// again, and a key the check no longer accepts needs a full handshake.
TEST_F(TlsServer, AResumedSessionKeepsItsIdentityAndIsCheckedAgain) {
  const std::string owner_hex = base::HexEncode(PemEcPoint(owner_->cert_pem));
  const std::string stranger_hex = base::HexEncode(PemEcPoint(stranger_->cert_pem));
  std::mutex mu;
  std::set<std::string> allowed = {owner_hex, stranger_hex};
  std::atomic<int> checks = 0;
  Running s(Options([&](const ClientCertificate& cert) {
    ++checks;
    std::lock_guard lock(mu);
    return allowed.contains(base::HexEncode(cert.ec_point));
  }));
  const int port = std::stoi(s.Port());
  TlsClient owner(owner_), stranger(stranger_), bare(nullptr);

  ASSERT_TRUE(owner.Open(port));
  ASSERT_TRUE(owner.Send(kWhoAmI));
  ASSERT_NE(owner.ReadUntil("}\n").find(owner_hex), std::string::npos);
  EXPECT_FALSE(owner.Reused());
  SessionPtr session(owner.Session(), SSL_SESSION_free);
  ASSERT_TRUE(SSL_SESSION_is_resumable(session.get()));

  struct Case {
    std::string name;
    TlsClient* client;
  } cases[] = {{"the same certificate", &owner}, {"another certificate", &stranger}, {"no certificate", &bare}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int before = checks;
    ASSERT_TRUE(c.client->Open(port, session.get()));
    ASSERT_TRUE(c.client->Send(kWhoAmI));
    std::string reply = c.client->ReadUntil("}\n");
    EXPECT_TRUE(c.client->Reused());
    EXPECT_NE(reply.find("{\"key\":\"" + owner_hex + "\"}"), std::string::npos) << reply;
    EXPECT_EQ(checks - before, 1);
  }

  {
    std::lock_guard lock(mu);
    allowed.erase(owner_hex);
  }
  // The owner's session is refused now: the same client with its own
  // certificate fails the full handshake, another key passes it as itself.
  // The client may finish its side of the handshake before the server
  // refuses it, so only the missing reply tells.
  owner.Open(port, session.get());
  owner.Send(kWhoAmI);
  EXPECT_EQ(owner.ReadUntil("}\n").find("HTTP/1.1"), std::string::npos);
  EXPECT_FALSE(owner.Reused());
  ASSERT_TRUE(stranger.Open(port, session.get()));
  ASSERT_TRUE(stranger.Send(kWhoAmI));
  EXPECT_NE(stranger.ReadUntil("}\n").find(stranger_hex), std::string::npos);
  EXPECT_FALSE(stranger.Reused());
  bare.Open(port, session.get());
  bare.Send(kWhoAmI);
  EXPECT_EQ(bare.ReadUntil("}\n").find("HTTP/1.1"), std::string::npos);
}

// A listener without client certificates resumes sessions as well.
TEST_F(TlsServer, SessionsResumeWithoutClientCertificates) {
  Running s(Options());
  const int port = std::stoi(s.Port());
  TlsClient client(nullptr);
  ASSERT_TRUE(client.Open(port));
  ASSERT_TRUE(client.Send(kWhoAmI));
  ASSERT_NE(client.ReadUntil("}\n").find("{\"key\":\"\"}"), std::string::npos);
  SessionPtr session(client.Session(), SSL_SESSION_free);
  ASSERT_TRUE(client.Open(port, session.get()));
  ASSERT_TRUE(client.Send(kWhoAmI));
  EXPECT_NE(client.ReadUntil("}\n").find("{\"key\":\"\"}"), std::string::npos);
  EXPECT_TRUE(client.Reused());
}

// A reply's head and body go out in one write: one TLS record.
TEST_F(TlsServer, AReplyGoesOutInOneRecord) {
  Running s(Options());
  TlsClient client(nullptr);
  ASSERT_TRUE(client.Open(std::stoi(s.Port())));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client.Send("GET /v1/status HTTP/1.1\r\nHost: hub\r\n\r\n"));
    std::string record = client.ReadRecord();
    EXPECT_EQ(record.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << record;
    EXPECT_TRUE(record.ends_with("\r\n\r\n{\"ok\":true}\n")) << record;
  }
}

// Between requests a connection holds no TLS record buffers unless it is
// busy: one that came back within a second keeps them, until it falls
// silent and the sweep takes them.
TEST_F(TlsServer, OnlyABusyConnectionKeepsItsRecordBuffers) {
  ASSERT_TRUE(tls_heap_counted) << "OpenSSL allocated before the counting began";
  ServerOptions options = Options();
  // No time-out closes a connection while the test waits.
  options.read_header_timeout = options.read_timeout = 60s;
  Running s(std::move(options));
  // A connection's own state is some 20 KiB; its buffers add more than 32.
  constexpr int64_t kBothBuffers = 32 * 1024;
  auto holds_none_since = [](int64_t before) {
    return testkit::WaitUntil([&] { return tls_heap_bytes.load() < before + kBothBuffers; });
  };

  // A first connection makes what the server keeps for all of them.
  ASSERT_EQ(Curl({s.Url("/v1/status")}).exit_code, 0);
  int64_t before = tls_heap_bytes.load();
  testkit::Child client(SClient(s, {"-quiet"}));
  auto echo = [&](int n) {
    const std::string body = "{\"a\":\"" + std::string(size_t(n), 'x') + "\"}";
    client.Write("POST /v1/echo HTTP/1.1\r\nHost: hub\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body);
    return client.ReadUntil("{\"size\":" + std::to_string(n) + "}\n");
  };
  ASSERT_TRUE(echo(1));
  ASSERT_TRUE(holds_none_since(before)) << "after a first request: " << tls_heap_bytes.load() - before;
  const int64_t rested = tls_heap_bytes.load();
  ASSERT_TRUE(echo(2));
  EXPECT_TRUE(testkit::WaitUntil([&] { return tls_heap_bytes.load() >= rested + kBothBuffers; }))
      << "a connection back within a second keeps its buffers: " << tls_heap_bytes.load() - rested;
  EXPECT_TRUE(testkit::WaitUntil([&] { return tls_heap_bytes.load() < rested + kBothBuffers / 4; }))
      << "silent since, it gave them back: " << tls_heap_bytes.load() - rested;
  ASSERT_TRUE(echo(3)) << "and the next request is served";

  // Nor does one that asks nothing after its handshake.
  before = tls_heap_bytes.load();
  testkit::Child quiet(SClient(s));
  ASSERT_TRUE(quiet.ReadUntil("SSL handshake has read"));
  EXPECT_TRUE(holds_none_since(before)) << "after a handshake: " << tls_heap_bytes.load() - before;
}

// Requests sent back to back, in one record, split over records, and while
// a handler still runs, are each answered once and in order.
TEST_F(TlsServer, PipelinedRequestsAreAnsweredInOrder) {
  base::Signal entered, release;
  Running s(Options(), RoutesWithWait(entered, release));
  TlsClient client(nullptr);
  ASSERT_TRUE(client.Open(std::stoi(s.Port())));
  const std::string status = "GET /v1/status HTTP/1.1\r\nHost: hub\r\n\r\n";
  ASSERT_TRUE(client.Send(status + std::string(kWhoAmI) + status));
  std::string three = client.ReadUntil("}\n", 3);
  const size_t first = three.find("{\"ok\":true}"), second = three.find("{\"key\":\"\"}"),
               third = three.rfind("{\"ok\":true}");
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_NE(third, std::string::npos) << three;

  // One request in three records, the split inside the head.
  for (std::string_view part : {"GET /v1/sta", "tus HTTP/1.1\r\nHo", "st: hub\r\n\r\n"}) ASSERT_TRUE(client.Send(part));
  EXPECT_NE(client.ReadUntil("{\"ok\":true}\n").find("HTTP/1.1 200 OK"), std::string::npos);

  // The next request arrives while the handler of the first still runs.
  ASSERT_TRUE(client.Send("GET /v1/wait HTTP/1.1\r\nHost: hub\r\n\r\n"));
  entered.Wait(std::stop_token());
  ASSERT_TRUE(client.Send(status));
  release.Fire();
  std::string both = client.ReadUntil("}\n", 2);
  EXPECT_LT(both.find("{\"done\":true}"), both.find("{\"ok\":true}")) << both;
  EXPECT_NE(both.find("{\"ok\":true}"), std::string::npos) << both;
}

}  // namespace
}  // namespace tavrel::httpserver

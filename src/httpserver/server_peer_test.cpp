// The server against real clients on loopback: curl and openssl s_client.
#include "httpserver/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/cancel.h"
#include "httpserver/mux.h"
#include "httpserver/reply.h"
#include "testkit/certs.h"
#include "testkit/netns.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"

namespace tavrel::httpserver {
namespace {

using namespace std::chrono_literals;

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

RouteTable TestRoutes() {
  return {
      {"GET", "/v1/status", [](ResponseWriter& w, Request&) { WriteJson(w, 200, json::Json{{"ok", true}}); }, 0},
      {"POST", "/v1/echo",
       [](ResponseWriter& w, Request& r) {
         std::string a;
         if (!Decode(w, r, [&](const json::Json& v) {
               json::ObjectReader reader(v);
               a = reader.Required<std::string>("a");
               reader.Finish();
             })) {
           return;
         }
         WriteJson(w, 200, json::Json{{"size", a.size()}});
       },
       0},
      {"PUT", "/v1/audio",
       [](ResponseWriter& w, Request& r) {
         if (Decode(w, r, [](const json::Json&) {}, true)) w.WriteHeader(204);
       },
       4096},
      {"GET", "/v1/panic", [](ResponseWriter&, Request&) { throw std::logic_error("boom"); }, 0},
      {"GET", "/v1/limited",
       [](ResponseWriter& w, Request&) {
         WriteError(w, 429, "rate_limited", "too many attempts", json::Json{{"retry_after", 30}});
       },
       0},
      {"GET", "/v1/whoami",
       [](ResponseWriter& w, Request& r) {
         WriteJson(w, 200, json::Json{{"key", base::HexEncode(r.client_key)}});
       },
       0},
      {"GET", "/v1/stream",
       [](ResponseWriter& w, Request&) {
         w.Header().Set("Content-Type", "text/event-stream");
         w.Write("data: one\n\n");
         w.Flush();
         w.Write("data: two\n\n");
       },
       0},
  };
}

// A server on a loopback port, served on a thread of its own.
class Running {
 public:
  Running(ServerOptions options, RouteTable routes = TestRoutes(), Listener listener = Listen("127.0.0.1:0", false))
      : server_(std::make_shared<Mux>(MuxOptions{.listener = "api"}, std::move(routes)), std::move(options)),
        port_(listener.Port()),
        thread_([this, l = std::move(listener)]() mutable { server_.Serve(std::move(l)); }) {}
  ~Running() {
    server_.Close();
    thread_.join();
  }
  Server& server() { return server_; }
  std::string Url(std::string_view path) const { return "https://127.0.0.1:" + Port() + std::string(path); }
  std::string HostPort() const { return "127.0.0.1:" + Port(); }
  std::string Port() const { return std::to_string(port_); }

 private:
  Server server_;
  int port_;
  std::thread thread_;
};

class TlsServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir();
    server_cert_ = new testkit::Cert(testkit::MakeCert(dir_->path(), "hub", "ec"));
    owner_ = new testkit::Cert(testkit::MakeCert(dir_->path(), "owner", "ec"));
    stranger_ = new testkit::Cert(testkit::MakeCert(dir_->path(), "stranger", "ec"));
    rsa_ = new testkit::Cert(testkit::MakeCert(dir_->path(), "rsa", "rsa"));
    ed_ = new testkit::Cert(testkit::MakeCert(dir_->path(), "ed", "ed25519"));
  }
  static void TearDownTestSuite() {
    delete server_cert_;
    delete owner_;
    delete stranger_;
    delete rsa_;
    delete ed_;
    delete dir_;
  }

  static ServerOptions Options(ClientCheck check = {}) {
    ServerOptions o;
    o.tls = TlsOptions{server_cert_->cert_pem, server_cert_->key_pem, std::move(check)};
    return o;
  }

  static testkit::Result Curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-sk", "--max-time", "30", "-o", "-", "-D", "/dev/stderr"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testkit::Run(argv);
  }
  static std::vector<std::string> SClient(const Running& s, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", s.HostPort(), "-servername", "hub"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  static testkit::TempDir* dir_;
  static testkit::Cert *server_cert_, *owner_, *stranger_, *rsa_, *ed_;
};
testkit::TempDir* TlsServer::dir_;
testkit::Cert *TlsServer::server_cert_, *TlsServer::owner_, *TlsServer::stranger_, *TlsServer::rsa_, *TlsServer::ed_;

TEST_F(TlsServer, ServesJsonOverTls13WithAlpnHttp11) {
  Running s(Options());
  auto r = Curl({s.Url("/v1/status")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"ok\":true}\n");
  EXPECT_NE(r.err.find("HTTP/1.1 200 OK"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Cache-Control: no-store"), std::string::npos);
  EXPECT_NE(r.err.find("X-Content-Type-Options: nosniff"), std::string::npos);
  EXPECT_NE(r.err.find("Content-Type: application/json; charset=utf-8"), std::string::npos);

  auto hello = testkit::Run(SClient(s, {"-alpn", "h2,http/1.1"}), "Q\n");
  EXPECT_NE(hello.out.find("New, TLSv1.3"), std::string::npos) << hello.out;
  EXPECT_NE(hello.out.find("ALPN protocol: http/1.1"), std::string::npos) << hello.out;
}

TEST_F(TlsServer, RefusesTls12AndForeignAlpn) {
  Running s(Options());
  auto curl = Curl({"--tls-max", "1.2", s.Url("/v1/status")});
  EXPECT_NE(curl.exit_code, 0);
  EXPECT_EQ(curl.out, "");
  auto old = testkit::Run(SClient(s, {"-tls1_2", "-brief"}), "Q\n");
  EXPECT_NE(old.exit_code, 0);
  EXPECT_EQ(old.err.find("Protocol version"), std::string::npos) << old.err;
  auto h2 = testkit::Run(SClient(s, {"-alpn", "h2", "-brief"}), "Q\n");
  EXPECT_NE(h2.exit_code, 0);
  EXPECT_NE(h2.err.find("no application protocol"), std::string::npos) << h2.err;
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

TEST_F(TlsServer, ShutdownLetsARequestInFlightFinish) {
  base::Signal entered, release;
  RouteTable routes = TestRoutes();
  routes.push_back({"GET", "/v1/wait",
                    [&](ResponseWriter& w, Request&) {
                      entered.Fire();
                      release.Wait(std::stop_token());
                      WriteJson(w, 200, json::Json{{"done", true}});
                    },
                    0});
  Running s(Options(), routes);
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

TEST(PlainServer, ConnectionsPastTheLimitAreClosed) {
  ServerOptions options;
  options.max_connections = 1;
  Running s(options);
  const std::string url = "http://127.0.0.1:" + s.Port() + "/v1/status";
  boost::asio::io_context io;
  auto hold = std::make_unique<boost::asio::ip::tcp::socket>(io);
  hold->connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(s.Port()))});
  // The idle connection, accepted first, takes the only place until it goes.
  EXPECT_NE(testkit::Run({"curl", "-s", "--max-time", "30", url}).out, "{\"ok\":true}\n");
  hold.reset();
  EXPECT_TRUE(testkit::WaitUntil([&] { return testkit::Run({"curl", "-s", "--max-time", "30", url}).out == "{\"ok\":true}\n"; }));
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

}  // namespace
}  // namespace tavrel::httpserver

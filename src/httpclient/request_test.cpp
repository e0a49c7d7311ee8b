// Send against our own HTTP server on loopback.
#include "httpclient/request.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "base/cancel.h"
#include "httpserver/server.h"
#include "testkit/tempdir.h"
#include "testkit/test_ca.h"

namespace tavrel::httpclient {
namespace {

using namespace std::chrono_literals;

// What the server saw of one request.
struct Seen {
  std::string method, target, remote, body;
  std::optional<std::string> content_type, content_length, expect, user_agent;
};

// Routes: /size/<n> answers n bytes, /moved redirects to /size/3, /missing
// is a 404 with a body, /stall holds the reply until the test ends;
// anything else answers "ok".
class TestHandler : public httpserver::Handler {
 public:
  uint64_t Prepare(httpserver::Request&) const override { return 4 << 20; }

  void Serve(httpserver::ResponseWriter& w, httpserver::Request& r) const override {
    Record(r);
    if (r.path.starts_with("/size/")) {
      w.Write(std::string(std::stoul(r.path.substr(6)), 'x'));
    } else if (r.path == "/moved") {
      w.Header().Set("Location", "/size/3");
      w.Header().Add("Set-Cookie", "a=1");
      w.Header().Add("set-cookie", "b=2");
      w.WriteHeader(302);
    } else if (r.path == "/missing") {
      w.WriteHeader(404);
      w.Write("missing");
    } else if (r.path == "/stall") {
      arrived.Fire();
      release.Wait({});
    } else {
      w.Write("ok");
    }
  }

  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

  mutable base::Signal arrived, release;

 private:
  void Record(const httpserver::Request& r) const {
    auto get = [&](std::string_view name) -> std::optional<std::string> {
      if (auto v = r.headers.Get(name)) return std::string(*v);
      return std::nullopt;
    };
    std::lock_guard lock(mu_);
    seen_.push_back({r.method, r.target, r.remote, r.Body(), get("Content-Type"), get("Content-Length"),
                     get("Expect"), get("User-Agent")});
  }

  mutable std::mutex mu_;
  mutable std::vector<Seen> seen_;
};

// A server on a loopback port, served on a thread of its own.
class Running {
 public:
  explicit Running(std::optional<httpserver::TlsOptions> tls = std::nullopt)
      : handler_(std::make_shared<TestHandler>()),
        server_(handler_, httpserver::ServerOptions{.tls = std::move(tls)}),
        listener_(httpserver::Listen("127.0.0.1:0", false)),
        port_(listener_.Port()),
        thread_([this] { server_.Serve(std::move(listener_)); }) {}
  ~Running() {
    handler_->release.Fire();
    server_.Close();
    thread_.join();
  }

  std::string Url(std::string_view path, std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  TestHandler& handler() { return *handler_; }

 private:
  std::shared_ptr<TestHandler> handler_;
  httpserver::Server server_;
  httpserver::Listener listener_;
  int port_;
  std::thread thread_;
};

Request Plain(std::string url) {
  Request r;
  r.url = std::move(url);
  r.protocols = Protocols::kHttp;
  r.use_proxy = false;
  return r;
}

TEST(Send, RepliesAreCappedAtMaxReply) {
  Running server;
  struct Case {
    size_t size, cap;
    bool capped;
  } cases[] = {{0, 10, false}, {10, 10, false}, {11, 10, true}, {200'000, 65'536, true}};
  for (const auto& c : cases) {
    Request r = Plain(server.Url("/size/" + std::to_string(c.size)));
    r.max_reply = c.cap;
    Reply reply = Send(r);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, std::string(std::min(c.size, c.cap), 'x')) << c.size;
    EXPECT_EQ(reply.capped, c.capped) << c.size;
  }
}

TEST(Send, SinkTakesTheBodyUpToTheCap) {
  Running server;
  Request r = Plain(server.Url("/size/200000"));
  r.max_reply = 150'000;
  size_t taken = 0;
  r.sink = [&](std::string_view chunk) { taken += chunk.size(); };
  Reply reply = Send(r);
  EXPECT_EQ(taken, 150'000u);
  EXPECT_TRUE(reply.capped);
  EXPECT_EQ(reply.body, "");  // the sink had it

  // A failing sink (a full disk) ends the exchange with its own error.
  r.sink = [](std::string_view) { throw std::runtime_error("disk full"); };
  try {
    Send(r);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk full");
  }
}

TEST(Send, RedirectsAreReturnedUnlessAllowed) {
  Running server;
  Request r = Plain(server.Url("/moved"));
  Reply reply = Send(r);
  EXPECT_EQ(reply.status, 302);
  EXPECT_EQ(server.handler().Requests().size(), 1u);
  EXPECT_EQ(reply.Headers("Location"), std::vector<std::string>{"/size/3"});
  EXPECT_EQ(reply.Headers("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));

  r.max_redirects = 1;
  reply = Send(r);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "xxx");
  // Only the final answer's headers.
  EXPECT_TRUE(reply.Headers("Set-Cookie").empty());
  EXPECT_TRUE(reply.Headers("Location").empty());
}

TEST(Send, BodyOf200Only) {
  Running server;
  Request r = Plain(server.Url("/missing"));
  EXPECT_EQ(Send(r).body, "missing");
  r.body_of_200_only = true;
  Reply reply = Send(r);
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.status_line, "404 Not Found");
  EXPECT_EQ(reply.body, "");
  EXPECT_FALSE(reply.capped);
}

TEST(Send, BodiesHeadersAndMethods) {
  Running server;
  Request with_body = Plain(server.Url("/a"));
  with_body.method = "POST";
  with_body.headers = {"Content-Type: application/json"};
  with_body.body = R"({"a":1})";
  with_body.user_agent = "tavrel/test";
  Request bodiless = Plain(server.Url("/b"));
  bodiless.method = "POST";
  Request get = Plain(server.Url("/c"));
  Request put = Plain(server.Url("/d"));
  put.method = "PUT";
  put.body = std::string(2 << 20, 'y');
  for (const auto* r : {&with_body, &bodiless, &get, &put}) EXPECT_EQ(Send(*r).body, "ok");

  auto seen = server.handler().Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].user_agent, "tavrel/test");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].content_type, std::nullopt);
  EXPECT_EQ(seen[1].content_length, "0");
  EXPECT_EQ(seen[1].user_agent, std::nullopt);
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].content_length, std::nullopt);
  EXPECT_EQ(seen[3].method, "PUT");
  EXPECT_EQ(seen[3].body.size(), 2u << 20);
  // libcurl would ask for "100-continue" before a body this large.
  EXPECT_EQ(seen[3].expect, std::nullopt);
}

TEST(Send, TimeOutDeadlineAndStop) {
  Running server;
  Request r = Plain(server.Url("/stall"));
  r.operation = "test: stall";
  r.timeout = 100ms;
  try {
    Send(r);
    FAIL();
  } catch (const TransportError& e) {
    EXPECT_STREQ(e.what(), "test: stall: Timeout was reached");
    EXPECT_FALSE(e.stopped());
  }

  r.timeout = 60s;
  r.deadline = std::chrono::steady_clock::now() + 100ms;
  EXPECT_THROW(Send(r), TransportError);

  r.deadline.reset();
  std::stop_source stop;
  r.stop = stop.get_token();
  auto sent = std::async(std::launch::async, [&] { return Send(r); });
  server.handler().arrived.Wait({});
  stop.request_stop();
  try {
    sent.get();
    FAIL();
  } catch (const TransportError& e) {
    EXPECT_TRUE(e.stopped()) << e.what();
  }
}

TEST(Send, ErrorsNameTheOperationNotTheUrl) {
  Request r = Plain("http://127.0.0.1:1/secret-path");
  r.operation = "test: GET";
  try {
    Send(r);
    FAIL();
  } catch (const TransportError& e) {
    EXPECT_STREQ(e.what(), "test: GET: Couldn't connect to server");
    EXPECT_EQ(e.detail().find("secret-path"), std::string::npos) << e.detail();
    EXPECT_FALSE(e.stopped());
  }
}

TEST(Send, PoolReusesConnections) {
  Running server;
  Pool pool;
  Request r = Plain(server.Url("/x"));
  r.pool = &pool;
  Send(r);
  Send(r);
  r.pool = nullptr;
  Send(r);
  auto seen = server.handler().Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].remote, seen[1].remote);
  EXPECT_NE(seen[1].remote, seen[2].remote);
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Send, ProxyFromTheEnvironmentOnlyWhenWanted) {
  Running server;
  // The server itself plays the proxy: a proxied request names the whole URL.
  ScopedEnv proxy("http_proxy", server.Url("").c_str());
  ScopedEnv no_proxy("no_proxy", nullptr), no_proxy_upper("NO_PROXY", nullptr);
  Request r = Plain(server.Url("/direct"));
  Send(r);
  r.use_proxy = true;
  r.url = server.Url("/proxied");
  Send(r);
  auto seen = server.handler().Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/direct");
  EXPECT_EQ(seen[1].target, server.Url("/proxied"));
}

TEST(Send, ProtocolsAndTrust) {
  testkit::TempDir dir;
  testkit::TestCa ca;
  auto cert = ca.Issue("127.0.0.1", {}, {"127.0.0.1"});
  Running tls(httpserver::TlsOptions{cert.cert_pem, cert.key_pem, {}});
  Running plain;
  const std::string ca_file = testkit::WritePem(dir.path(), "ca.pem", ca.CertPem()).string();

  struct Case {
    std::string url;
    Protocols protocols;
    std::string ca_file;
    bool ok;
  } cases[] = {
      {tls.Url("/", "https"), Protocols::kHttps, ca_file, true},
      {tls.Url("/", "https"), Protocols::kHttpOrHttps, ca_file, true},
      {tls.Url("/", "https"), Protocols::kHttps, "", false},  // untrusted certificate
      {tls.Url("/", "https"), Protocols::kHttp, ca_file, false},
      {plain.Url("/"), Protocols::kHttps, "", false},
      {plain.Url("/"), Protocols::kHttp, "", true},
      {plain.Url("/"), Protocols::kHttpOrHttps, "", true},
  };
  for (const auto& c : cases) {
    Request r = Plain(c.url);
    r.protocols = c.protocols;
    r.ca_file = c.ca_file;
    if (c.ok) {
      EXPECT_EQ(Send(r).body, "ok") << c.url;
    } else {
      EXPECT_THROW(Send(r), TransportError) << c.url;
    }
  }
  // A refused protocol never reaches the server.
  EXPECT_EQ(plain.handler().Requests().size(), 2u);
}

TEST(Send, PinnedAddressesReplaceTheResolverAndEachIsCheckedAtConnect) {
  Running server;
  // A name no resolver knows reaches the pinned loopback address.
  Request r = Plain(server.Url("/size/2"));
  r.url = "http://pinned.invalid:" + r.url.substr(r.url.rfind(':') + 1);
  r.connect_to = {"127.0.0.1"};
  std::vector<std::string> asked;
  r.admit_peer = [&](const sockaddr* sa) {
    asked.push_back(sa->sa_family == AF_INET ? "v4" : "other");
    return true;
  };
  const Reply reply = Send(r);
  EXPECT_EQ(reply.body, "xx");
  EXPECT_EQ(asked, std::vector<std::string>{"v4"});
  EXPECT_TRUE(reply.Header("content-length"));
  EXPECT_EQ(*reply.Header("Content-Length"), "2");

  // The check refuses the address the dial was about to use (as if the
  // answer had changed after it was judged): nothing is connected.
  const size_t before = server.handler().Requests().size();
  r.admit_peer = [](const sockaddr*) { return false; };
  try {
    Send(r);
    ADD_FAILURE() << "a refused peer was connected";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.failure(), Failure::kRefusedPeer);
  }
  EXPECT_EQ(server.handler().Requests().size(), before);
}

TEST(Send, AReplyHeadOverTheCapFails) {
  Running server;
  Request r = Plain(server.Url("/size/1"));
  r.max_head = 20;  // the status line alone is 17 bytes
  try {
    Send(r);
    ADD_FAILURE() << "the head was read";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.failure(), Failure::kOther);
  }
  r.max_head = 16'384;
  EXPECT_EQ(Send(r).status, 200);
}

// A TCP peer on loopback that takes a connection and then either resets it
// (after reading the request) or goes silent until it is destroyed.
class RawPeer {
 public:
  enum class Mode { kReset, kSilent };
  explicit RawPeer(Mode mode) : mode_(mode) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("raw peer: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawPeer() {
    shutdown(fd_, SHUT_RDWR);
    done_.Fire();
    thread_.join();
    close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/file"; }

 private:
  void Serve() {
    const int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    (void)!read(c, buf, sizeof buf);
    if (mode_ == Mode::kReset) {
      // Linger 0: close sends a reset instead of a FIN.
      linger l{1, 0};
      setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else {
      done_.Wait({});
    }
    close(c);
  }

  Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  base::Signal done_;
  std::thread thread_;
};

TEST(Send, NetworkFailuresTestAsTheirKind) {
  RawPeer resets(RawPeer::Mode::kReset), silent(RawPeer::Mode::kSilent);
  const struct {
    std::string url;
    const Sentinel* want;
    std::string text;
  } cases[] = {
      {"http://127.0.0.1:1/file", &kErrRefused, "test: Couldn't connect to server"},
      {resets.Url(), &kErrReset, ""},
      {silent.Url(), &kErrTimedOut, "test: Timeout was reached"},
      {"http://no-such-host.invalid/file", &kErrNoRoute, "test: Couldn't resolve host name"},
  };
  for (const auto& c : cases) {
    Request r = Plain(c.url);
    r.operation = "test";
    r.stall = 1s;
    try {
      Send(r);
      ADD_FAILURE() << c.url;
    } catch (const TransportError& e) {
      EXPECT_TRUE(e.Is(*c.want)) << c.url << ": " << e.what();
      if (!c.text.empty()) {
        EXPECT_EQ(e.what(), c.text);
      }
      // The kind survives the context callers add.
      EXPECT_TRUE(IsSentinel(Wrap("models: a", Error(e)), *c.want)) << c.url;
    }
  }
}

TEST(Send, TheKindOfAFailedConnectComesFromItsErrno) {
  constexpr int kConnect = 7, kTls = 35, kResolve = 6, kHttp2 = 16;
  EXPECT_EQ(NetworkSentinel(kConnect, ECONNREFUSED), &kErrRefused);
  EXPECT_EQ(NetworkSentinel(kConnect, ENETUNREACH), &kErrNoRoute);
  EXPECT_EQ(NetworkSentinel(kConnect, EHOSTUNREACH), &kErrNoRoute);
  EXPECT_EQ(NetworkSentinel(kConnect, ETIMEDOUT), &kErrTimedOut);
  EXPECT_EQ(NetworkSentinel(kTls, ECONNRESET), &kErrReset);
  EXPECT_EQ(NetworkSentinel(kTls, 0), nullptr);  // a handshake the peer refused is no network fault
  EXPECT_EQ(NetworkSentinel(kResolve, 0), &kErrNoRoute);
  EXPECT_EQ(NetworkSentinel(kHttp2, 0), nullptr);
}

}  // namespace
}  // namespace tavrel::httpclient

// The server over HTTP/2 against real clients on loopback: curl, nghttp,
// openssl s_client, and a hostile client of python3-h2's frames
// (testdata/h2_hostile.py).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "httpserver/file_reply.h"
#include "httpserver/reply.h"
#include "httpserver/server_testing.h"
#include "httpserver/tls_testing.h"
#include "testkit/certs.h"
#include "testkit/eventually.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"

namespace tavrel::httpserver {
namespace {

using namespace std::chrono_literals;

// Handlers that were stopped by their stop token, and those that ran.
struct Counts {
  std::atomic<int> started{0}, stopped{0}, running{0};
};

RouteTable Routes(Counts& counts, const std::string& file) {
  RouteTable routes = TestRoutes();
  routes.insert(routes.end(),
                {
                    {"GET", "/v1/host", [](ResponseWriter& w, Request& r) { w.Write(r.headers.Value("Host")); }, 0},
                    // 4 MiB through a detached body: far past any window a reader grants.
                    {"GET", "/v1/big",
                     [](ResponseWriter& w, Request&) {
                       w.Header().Set("Content-Type", "application/octet-stream");
                       auto body = w.Detach();
                       std::thread([body = std::move(body)] {
                         std::string piece(64 * 1024, 'b');
                         for (int i = 0; i < 64 && body->Write(piece); ++i) {
                         }
                         body->Close();
                       }).detach();
                     },
                     0},
                    {"GET", "/v1/wait",
                     [&counts](ResponseWriter& w, Request& r) {
                       ++counts.started;
                       ++counts.running;
                       auto deadline = base::Deadline::In(10s, r.stop);
                       while (!deadline.Passed()) std::this_thread::sleep_for(5ms);
                       if (r.stop.stop_requested()) ++counts.stopped;
                       --counts.running;
                       WriteJson(w, 200, json::Json{{"ok", true}});
                     },
                     0},
                    {"GET", "/file",
                     [file](ResponseWriter& w, Request& r) {
                       int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                       w.Header().Set("Content-Type", "application/octet-stream");
                       ServeFile(w, r, fd, 100'000, 1'700'000'000);
                       ::close(fd);
                     },
                     0},
                });
  return routes;
}

class H2Server : public TlsTest {
 protected:
  static void SetUpTestSuite() {
    TlsTest::SetUpTestSuite();
    file_ = (dir_->path() / "file.bin").string();
    std::ofstream out(file_, std::ios::binary);
    for (int i = 0; i < 100'000; ++i) out.put(char('a' + i % 26));
  }

  // The body, then a last line with the status and the protocol version.
  static testkit::Result Curl(const std::string& protocol, std::vector<std::string> args) {
    std::vector<std::string> argv = {
        "curl", "-sk", protocol, "--max-time", "30", "-w", "\n%{http_code} %{http_version}"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testkit::Run(argv);
  }
  // What the hostile client printed for a case.
  static testkit::Result Hostile(const TestServer& s, const std::string& name, std::string wait = "5") {
    return testkit::Run({"/usr/bin/python3", "testdata/h2_hostile.py", s.Port(), name, wait}, {}, 60s);
  }

  // The hostile client of a case held where it holds (it prints "HELD"),
  // which goes on once a line comes on its standard input.
  static std::unique_ptr<testkit::Child> Held(const TestServer& s, const std::string& name, std::string wait) {
    auto hostile = std::make_unique<testkit::Child>(
        std::vector<std::string>{"/usr/bin/python3", "testdata/h2_hostile.py", s.Port(), name, wait, "hold"});
    hostile->WaitLine("HELD");
    return hostile;
  }
  // Whether the owner's request, on connections of its own over h2 and
  // over HTTP/1.1, got its normal answer.
  static bool OwnerServed(const TestServer& s) {
    bool served = true;
    for (const auto& [protocol, version] : {std::pair{"--http2", "2"}, std::pair{"--http1.1", "1.1"}}) {
      const std::string answer = std::string("{\"ok\":true}\n\n200 ") + version;
      auto owner = Curl(protocol, {s.Url("/v1/status")});
      EXPECT_EQ(owner.out, answer) << protocol << " " << owner.err;
      served = served && owner.out == answer;
    }
    return served;
  }
  // Every connection on one loop: a hostile one that held up its loop would
  // hold up the owner's.
  static ServerOptions OneLoop() {
    ServerOptions o = Options();
    o.io_threads = 1;
    return o;
  }

  Counts counts_;
  static inline std::string file_;
};

TEST_F(H2Server, AnswersAsOverHttp11ByteForByte) {
  TestServer s(Options(), Routes(counts_, file_));
  const std::string json = "Content-Type: application/json";
  const std::vector<std::vector<std::string>> cases = {
      {s.Url("/v1/status")},
      {"-X", "DELETE", s.Url("/v1/status")},
      {s.Url("/v1/status/")},
      {"-H", json, "--data-binary", "{", s.Url("/v1/echo")},
      {"-H", "Content-Type: text/json", "--data-binary", R"({"a":"x"})", s.Url("/v1/echo")},
      {"-H", json, "--data-binary", R"({"a":"x","b":1})", s.Url("/v1/echo")},
      {"-H", json, "--data-binary", R"({"a":"xyz"})", s.Url("/v1/echo")},
      {s.Url("/v1/host")},
      {"-X", "PUT", "-H", json, "--data-binary", "@" + file_, s.Url("/v1/audio")},
      {"-X", "PUT", "-H", json, "--data-binary", "{}", s.Url("/v1/audio")},
      {s.Url("/v1/limited")},
      {s.Url("/v1/panic")},
      {s.Url("/v1/stream")},
      {"-I", s.Url("/v1/status")},
      {s.Url("/file")},
      {"-r", "10-19", s.Url("/file")},
      {"-r", "200000-", s.Url("/file")},
      {"-H", "X-Big: " + std::string(20000, 'a'), s.Url("/v1/status")},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front() + " " + args.back());
    auto one = Curl("--http1.1", args);
    auto two = Curl("--http2", args);
    auto prior = Curl("--http2-prior-knowledge", args);
    ASSERT_EQ(one.exit_code, 0) << one.err;
    ASSERT_EQ(two.exit_code, 0) << two.err;
    ASSERT_EQ(prior.exit_code, 0) << prior.err;
    // The reply less its protocol version; a head (-I) less its status
    // line, its field names in HTTP/2's lower case.
    const auto cut = [](const std::string& out) {
      std::string text = out.substr(0, out.rfind(' '));
      if (!text.starts_with("HTTP/")) return text;
      text = text.substr(text.find('\n') + 1);
      for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
      return text;
    };
    EXPECT_EQ(one.out.substr(one.out.rfind(' ')), " 1.1");
    EXPECT_EQ(two.out.substr(two.out.rfind(' ')), " 2");
    EXPECT_EQ(prior.out.substr(prior.out.rfind(' ')), " 2");
    EXPECT_EQ(cut(two.out), cut(one.out));
    EXPECT_EQ(cut(prior.out), cut(one.out));
  }
}

TEST_F(H2Server, OffersH2FirstAndServesNghttpWithTheClientCertificate) {
  TestServer s(Options([](const ClientCertificate&) { return true; }), Routes(counts_, file_));
  auto hello = testkit::Run({"openssl", "s_client", "-connect", s.HostPort(), "-alpn", "h2", "-cert", owner_->cert_path,
                             "-key", owner_->key_path},
                            "Q\n");
  EXPECT_NE(hello.out.find("ALPN protocol: h2"), std::string::npos) << hello.out;
  // nghttp offers only h2; the handler sees the certificate's key.
  auto r = testkit::Run(
      {"nghttp", "--cert", owner_->cert_path, "--key", owner_->key_path, "-n", "-s", s.Url("/v1/whoami"), "-v"}, {},
      30s);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(":status: 200"), std::string::npos) << r.out;
  auto body =
      testkit::Run({"nghttp", "--cert", owner_->cert_path, "--key", owner_->key_path, s.Url("/v1/whoami")}, {}, 30s);
  EXPECT_NE(body.out.find(R"({"key":"04)"), std::string::npos) << body.out;
  // Without a certificate the handshake fails whatever the protocol.
  auto stranger = testkit::Run({"nghttp", s.Url("/v1/whoami")}, {}, 30s);
  EXPECT_EQ(stranger.out.find("key"), std::string::npos) << stranger.out;
}

TEST_F(H2Server, ASlowReaderHoldsOnlyItsOwnStream) {
  TestServer s(OneLoop(), Routes(counts_, file_));
  // Stream 1 asks for 4 MiB and never opens its window; stream 3 on the
  // same connection, and the owner on others, are answered meanwhile.
  auto hostile = Held(s, "slow_reader", "1");
  ASSERT_TRUE(OwnerServed(s));
  hostile->Write("\n");
  auto r = hostile->Wait(60s);
  EXPECT_NE(r.out.find("STATUS 1 200"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("STATUS 3 200\nENDED 3"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.out.find("ENDED 1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("DATA 1 65535"), std::string::npos) << r.out;
  // A whole 4 MiB for a reader that reads.
  auto whole = Curl("--http2", {"-o", "/dev/null", "-w", "%{size_download}", s.Url("/v1/big")});
  EXPECT_EQ(whole.out.substr(0, whole.out.find('\n')), std::to_string(4 << 20)) << whole.out;
}

TEST_F(H2Server, AnnouncesItsLimits) {
  TestServer s(Options(), Routes(counts_, file_));
  auto r = Hostile(s, "ok", "1");
  EXPECT_NE(r.out.find("SETTING MAX_CONCURRENT_STREAMS 100"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("SETTING MAX_HEADER_LIST_SIZE 16384"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SETTING INITIAL_WINDOW_SIZE 65535"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("STATUS 1 200"), std::string::npos) << r.out;
}

TEST_F(H2Server, HostileFramesEndAsTheProtocolSays) {
  TestServer s(OneLoop(), Routes(counts_, file_));
  struct Case {
    std::string name, expect;
  } cases[] = {
      {"rapid_reset", "GOAWAY ENHANCE_YOUR_CALM"},
      {"continuation_flood", "GOAWAY ENHANCE_YOUR_CALM"},
      {"large_head", "STATUS 1 431"},
      {"table_size_update", "GOAWAY COMPRESSION_ERROR"},
      {"huge_field", "GOAWAY COMPRESSION_ERROR"},
      {"huffman_garbage", "GOAWAY COMPRESSION_ERROR"},
      {"settings_flood", "GOAWAY ENHANCE_YOUR_CALM"},
      {"ping_flood", "GOAWAY ENHANCE_YOUR_CALM"},
      {"empty_data_flood", "GOAWAY ENHANCE_YOUR_CALM"},
      {"priority_storm", "GOAWAY ENHANCE_YOUR_CALM"},
      {"window_overflow", "GOAWAY FLOW_CONTROL_ERROR"},
      {"stream_window_overflow", "RST 1 FLOW_CONTROL_ERROR"},
      {"closed_stream", "GOAWAY STREAM_CLOSED"},
      {"h2c_upgrade", "RST 1 PROTOCOL_ERROR"},
      {"http1_preface", "GOAWAY PROTOCOL_ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case stops inside a frame, a flood some frames in, once the
    // server has answered a PING sent after what went before: meanwhile the
    // owner is answered on other connections over both protocols.
    auto hostile = Held(s, c.name, "5");
    ASSERT_TRUE(OwnerServed(s));
    hostile->Write("\n");
    auto r = hostile->Wait(60s);
    EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out << r.err;
    // Connection errors end the connection; the hub serves the owner still.
    if (c.expect.starts_with("GOAWAY")) {
      EXPECT_NE(r.out.find("\nEND"), std::string::npos) << r.out;
    }
    auto owner = Curl("--http2", {s.Url("/v1/status")});
    EXPECT_EQ(owner.out, "{\"ok\":true}\n\n200 2") << owner.err;
  }
}

TEST_F(H2Server, TimeOutsHoldPerStreamAndPerConnection) {
  ServerOptions o = Options();
  o.read_header_timeout = 300ms;
  o.read_timeout = 600ms;
  o.idle_timeout = 300ms;
  TestServer s(o, Routes(counts_, file_));
  struct Case {
    std::string name, expect;
  } cases[] = {
      // A body that never ends loses its stream, then the idle connection goes.
      {"slow_body", "RST 1 CANCEL\nEND"},
      {"ok", "STATUS 1 200\nENDED 1\nDATA 1 12\nEND"},
      {"preface_only", "END"},
      // A reply held for the idle time-out by a stream window never given
      // loses its stream, the others on the connection served meanwhile.
      {"slow_reader", "ENDED 3\nRST 1 CANCEL\nDATA 1 65535\nDATA 3 12\nEND"},
      // By the connection's window, the connection.
      {"connection_window_zero", "STATUS 1 200\nGOAWAY ENHANCE_YOUR_CALM\nDATA 1 65535\nEND"},
      // A reader that gives its window back, however slowly, reads it all.
      {"steady_reader", "STATUS 1 200\nENDED 1\nDATA 1 100000\nEND"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto r = Hostile(s, c.name, "4");
    // Less the settings, which a session sends again after a rest.
    std::string frames, line;
    for (std::istringstream lines(r.out); std::getline(lines, line);) {
      if (!line.starts_with("SETTING ")) frames += line + "\n";
    }
    EXPECT_TRUE(frames.ends_with(c.expect + "\n")) << r.out << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  }
}

TEST_F(H2Server, ResetStreamsStopTheirHandlers) {
  TestServer s(Options(), Routes(counts_, file_));
  auto r = Hostile(s, "reset_waiting", "3");
  EXPECT_NE(r.out.find("RESET 10"), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(testkit::Eventually([&] { return counts_.running == 0; }, 5s));
  EXPECT_GT(counts_.started.load(), 0);
  EXPECT_EQ(counts_.stopped.load(), counts_.started.load());
}

TEST_F(H2Server, Http11UpgradeToH2cIsNotTaken) {
  TestServer s(Options(), Routes(counts_, file_));
  auto r = Curl("--http1.1", {"-H", "Connection: Upgrade, HTTP2-Settings", "-H", "Upgrade: h2c", "-H",
                              "HTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA", s.Url("/v1/status")});
  EXPECT_EQ(r.out, "{\"ok\":true}\n\n200 1.1") << r.err;
}

TEST_F(H2Server, AClientsOrdinaryFramesNeverRunItsBucketsDry) {
  TestServer s(Options(), Routes(counts_, file_));
  // 600 requests one after the other on one connection, with the window
  // updates and resets of answered streams curl sends along.
  std::vector<std::string> argv = {"curl"};
  for (int i = 0; i < 600; ++i) {
    if (i > 0) argv.push_back("--next");
    argv.insert(argv.end(), {"-sk", "--http2", "-o", "/dev/null", "-w", "%{http_code}\n",
                             s.Url(i % 2 == 0 ? "/v1/status" : "/file")});
  }
  auto r = testkit::Run(argv, {}, 60s);
  std::string ok;
  for (int i = 0; i < 600; ++i) ok += "200\n";
  EXPECT_EQ(r.out, ok) << r.err;
}

TEST_F(H2Server, ConnectionsThatEndLeaveTheTable) {
  TestServer s(Options(), Routes(counts_, file_));
  for (int i = 0; i < 5; ++i) EXPECT_NE(Hostile(s, "ok", "0.2").out.find("STATUS 1 200"), std::string::npos);
  auto r = testkit::Run({"h2load", "-n", "200", "-c", "20", s.Url("/v1/status")}, {}, 60s);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // Each client closed without close_notify, or after it: none is left.
  auto open = [&] {
    size_t n = 0;
    s.server().CloseConnections([&](const ConnectionInfo&) { return ++n, false; });
    return n;
  };
  EXPECT_TRUE(testkit::Eventually([&] { return open() == 0; }, 5s)) << open();
}

TEST_F(H2Server, H2loadManyStreamsOverFewConnections) {
  TestServer s(Options(), Routes(counts_, file_));
  auto r = testkit::Run({"h2load", "-n", "2000", "-c", "4", "-m", "100", s.Url("/v1/status")}, {}, 60s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("2000 succeeded, 0 failed, 0 errored"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2000 2xx"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tavrel::httpserver

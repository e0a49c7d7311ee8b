// The API listener's authorisation table over the wire: every route for
// every caller, each caller with a client certificate of its own key, over
// HTTP/1.1 and over HTTP/2 (curl), through an HTTPS server whose check lets
// any EC key in; each answer is the table's, on both protocols alike. A
// caller without a certificate does not get past the handshake.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "httpserver/server.h"
#include "testkit/certs.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "worker/hub/authorisation_testing.h"

namespace tavrel::worker {
namespace {

using namespace testing;

class WireAuthorisation : public AuthorisationMatrix {
 protected:
  // A self-signed certificate of the caller's key, made by openssl.
  testkit::Cert CertOf(Who who) {
    const std::string name = "caller" + std::to_string(static_cast<int>(who));
    testkit::Cert c{(tmp_.path() / (name + ".crt")).string(), (tmp_.path() / (name + ".key")).string(), "", ""};
    std::ofstream(c.key_path) << KeyOf(who)->PrivatePem();
    auto r = testkit::Run({"openssl", "req", "-x509", "-new", "-key", c.key_path, "-subj", "/CN=" + name, "-days", "2",
                           "-out", c.cert_path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return c;
  }

  // What every row answered one caller over one protocol, in one curl:
  // "status version" a line each ("000 0" when the handshake failed).
  std::vector<std::string> Answers(Who who, const std::string& protocol, int port) {
    std::vector<std::string> argv = {"curl", "-s"};
    const bool has_key = KeyOf(who) != nullptr;
    const testkit::Cert cert = has_key ? CertOf(who) : testkit::Cert{};
    for (const auto& row : ApiRows()) {
      if (argv.size() > 2) argv.push_back("--next");
      argv.insert(argv.end(), {"-k", protocol, "--max-time", "10", "-o", "/dev/null", "-w",
                               "%{http_code} %{http_version}\n", "-X", std::string(row.method)});
      if (has_key) argv.insert(argv.end(), {"--cert", cert.cert_path, "--key", cert.key_path});
      argv.push_back("https://127.0.0.1:" + std::to_string(port) + FilledPath(row.path, CameraOf(who)));
    }
    auto r = testkit::Run(argv, {}, std::chrono::seconds(120));
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  testkit::TempDir tmp_;
};

TEST_F(WireAuthorisation, EveryRouteForEveryCallerOverBothProtocols) {
  const testkit::Cert hub = testkit::MakeCert(tmp_.path(), "hub", "ec");
  httpserver::ServerOptions options;
  options.tls = httpserver::TlsOptions{hub.cert_pem, hub.key_pem,
                                       [](const httpserver::ClientCertificate& c) { return !c.ec_point.empty(); }};
  httpserver::Server server(mux_, options);
  httpserver::Listener listener = httpserver::Listen("127.0.0.1:0", false);
  const int port = listener.Port();
  std::thread serving([&] { server.Serve(std::move(listener)); });

  int reach_expected = 0;
  for (const std::string protocol : {"--http1.1", "--http2"}) {
    const std::string version = protocol == "--http2" ? "2" : "1.1";
    for (Who who : kCallers) {
      SCOPED_TRACE(protocol + " caller " + std::to_string(static_cast<int>(who)));
      const std::vector<std::string> answers = Answers(who, protocol, port);
      ASSERT_EQ(answers.size(), ApiRows().size());
      for (size_t i = 0; i < answers.size(); ++i) {
        const ApiRow& row = ApiRows()[i];
        const Cell expect = Expected(row, who);
        reach_expected += expect.reached;
        std::string want = who == Who::kNoCertificate ? "000 0"
                           : expect.reached           ? "200 " + version
                                                      : std::to_string(expect.status) + " " + version;
        EXPECT_EQ(answers[i], want) << row.method << " " << row.path;
      }
    }
  }
  EXPECT_EQ(reached_.load(), reach_expected);
  EXPECT_GT(reach_expected, 0);
  server.Close();
  serving.join();
}

}  // namespace
}  // namespace tavrel::worker

// Test helpers for running the built tavrel (peer tests, which know its
// path as TAVREL_BIN): starting it in a namespace, the worker ids its log
// announced, and curl replies split into body and status.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "testkit/certs.h"
#include "testkit/netns.h"
#include "testkit/process.h"

namespace tavrel::worker {

// The worker id of every "worker listening" line, in order.
inline std::vector<std::string> ListeningWorkerIds(const std::string& log) {
  std::vector<std::string> ids;
  static const std::regex re("worker listening .*worker_id=([0-9a-f]{32})");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it) {
    ids.push_back((*it)[1]);
  }
  return ids;
}

// Starts the built tavrel's `serve` inside ns, as a new user would, with
// its configuration and state folders under dir and flags after "serve";
// the n-th start of a test logs to "serve<n>.log" there.
inline std::unique_ptr<testkit::Process> StartServe(const testkit::Netns& ns, const std::filesystem::path& dir, int n,
                                                    const std::vector<std::string>& flags = {}) {
  std::vector<std::string> argv{"env", "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                "XDG_STATE_HOME=" + (dir / "state").string(), TAVREL_BIN, "serve"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  return std::make_unique<testkit::Process>(ns, argv, (dir / ("serve" + std::to_string(n) + ".log")).string());
}

struct Reply {
  int curl_exit = -1;
  int status = 0;
  std::string body;
};

// Runs curl with argv, which must end its options with
// -w "\n%{http_code}", and splits what it printed.
inline Reply RunCurl(const std::vector<std::string>& argv) {
  auto r = testkit::Run(argv);
  Reply reply;
  reply.curl_exit = r.exit_code;
  auto nl = r.out.rfind('\n');
  if (nl != std::string::npos) {
    reply.body = r.out.substr(0, nl);
    reply.status = std::atoi(r.out.c_str() + nl + 1);
  }
  return reply;
}

// StartServe, once its log says it listens; null (with a test failure)
// when it does not within 20 s.
inline std::unique_ptr<testkit::Process> ServeListening(const testkit::Netns& ns, const std::filesystem::path& dir,
                                                        int n = 1, const std::vector<std::string>& flags = {}) {
  auto hub = StartServe(ns, dir, n, flags);
  if (!testkit::WaitUntil([&] { return hub->Log().find("worker listening") != std::string::npos; },
                          std::chrono::seconds(20))) {
    ADD_FAILURE() << hub->Log();
    return nullptr;
  }
  return hub;
}

// A reply with its body read as JSON (null when it is not JSON).
struct Curled {
  int status = 0;
  std::string text;
  json::Json body;

  Curled() = default;
  explicit Curled(const Reply& r) : status(r.status), text(r.body) {
    try {
      if (!text.empty()) body = json::Parse(text);
    } catch (const std::exception&) {
    }
  }
};

// curl inside the network namespace against the API listener on loopback,
// with the client key when given, a JSON body when not empty, and curl's
// own options (such as a protocol) when given.
inline Curled CurlApi(const std::string& netns, const testkit::Cert* cert, const std::string& method,
                      const std::string& path, const std::string& body = "", int max_seconds = 30,
                      const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv = {"ip",   "netns", "exec",       netns,
                                   "curl", "-sk",   "--max-time", std::to_string(max_seconds),
                                   "-X",   method,  "-w",         "\n%{http_code}"};
  if (cert != nullptr) argv.insert(argv.end(), {"--cert", cert->cert_path, "--key", cert->key_path});
  if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("https://127.0.0.1:8444" + path);
  return Curled(RunCurl(argv));
}

// The client that offers only "h2" in ALPN (testkit/h2_only.py; curl offers
// http/1.1 beside it), inside netns against the API listener on loopback:
// it prints as CurlApi's curl does. Its own options (--head, --out) go last.
inline std::vector<std::string> H2OnlyArgv(const std::string& netns, const testkit::Cert* cert,
                                           const std::string& method, const std::string& path,
                                           const std::string& body = "", int max_seconds = 30) {
  std::vector<std::string> argv = {"ip",      "netns", "exec", netns, "/usr/bin/python3", TAVREL_TESTKIT_DIR "/h2_only.py",
                                   "127.0.0.1", "8444", method, path,  "--max-time",      std::to_string(max_seconds)};
  if (cert != nullptr) argv.insert(argv.end(), {"--cert", cert->cert_path, "--key", cert->key_path});
  if (!body.empty()) argv.insert(argv.end(), {"--data", body});
  return argv;
}

// CurlApi through H2OnlyArgv's client.
inline Curled H2OnlyApi(const std::string& netns, const testkit::Cert* cert, const std::string& method,
                        const std::string& path, const std::string& body = "", int max_seconds = 30) {
  return Curled(RunCurl(H2OnlyArgv(netns, cert, method, path, body, max_seconds)));
}

// The phone app (the independent Python client, TAVREL_PAIR_CLIENT) pairing
// from inside netns with the hub's pairing listener on loopback, using the
// setup code stored before the hub started; its certificate and key go to
// workdir as owner.crt and owner.key; with h2_only it speaks HTTP/2 and
// offers no other protocol. What it printed, or null with a test failure.
inline json::Json PairPhone(const std::string& netns, const std::string& code, const std::filesystem::path& workdir,
                            const std::string& account_id = "", bool h2_only = false) {
  std::vector<std::string> argv = {"ip",
                                   "netns",
                                   "exec",
                                   netns,
                                   "env",
                                   std::string("TAVREL_PAIR_H2=") + (h2_only ? "1" : "0"),
                                   "/usr/bin/python3",
                                   TAVREL_PAIR_CLIENT,
                                   "127.0.0.1",
                                   "8443",
                                   code,
                                   workdir.string()};
  if (!account_id.empty()) argv.push_back(account_id);
  auto r = testkit::Run(argv);
  if (r.exit_code != 0) {
    ADD_FAILURE() << "the phone did not pair: " << r.err;
    return nullptr;
  }
  return json::Parse(r.out);
}

// The certificate PairPhone left in workdir.
inline testkit::Cert PhoneCert(const std::filesystem::path& workdir) {
  return {(workdir / "owner.crt").string(), (workdir / "owner.key").string(), "", ""};
}

}  // namespace tavrel::worker

// Test fixture: the built tavrel's `serve`, run as a new user would run it,
// in a network namespace of its own (with a home-network link for the media
// port) and its configuration in a temporary folder; curl and openssl
// s_client as its clients. The peer tests of the features that need the
// whole program share it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "testkit/certs.h"
#include "testkit/netns.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "worker/hub/serve_testing.h"
#include "worker/owner/owner_testing.h"

namespace tavrel::worker {

class ServePeerTest : public ::testing::Test {
 protected:
  using seconds = std::chrono::seconds;

  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    ns_ = std::make_unique<testkit::Netns>(testkit::UniqueName("wk"));
    peer_ = std::make_unique<testkit::Netns>(testkit::UniqueName("wkp"));
    // A home-network interface, so the media port has an address for UDP.
    testkit::Link(*ns_, "eth0", "10.231.0.1/24", *peer_, "eth0", "10.231.0.2/24");
  }

  std::filesystem::path DataDir() const { return dir_ / "config" / "tavrel"; }

  void Start(const std::vector<std::string>& flags = {}) {
    hub_ = StartServe(*ns_, dir_.path(), ++starts_, flags);
    ASSERT_TRUE(WaitListening(1)) << hub_->Log();
  }

  // Whether the log holds n "worker listening" lines within the limit.
  bool WaitListening(size_t n) {
    return testkit::WaitUntil([&] { return WorkerIds().size() >= n; }, seconds(20));
  }
  std::vector<std::string> WorkerIds() const { return ListeningWorkerIds(hub_->Log()); }

  testkit::Cert MakeKey(std::string_view name, std::string_view type) {
    return testkit::MakeCert(dir_.path(), name, type);
  }

  void Pair(const testkit::Cert& owner) { PairOwner(DataDir(), owner); }

  Reply Curl(const testkit::Cert* cert, const std::string& method, const std::string& path,
             const std::string& body = "") {
    std::vector<std::string> argv = {"ip",         "netns", "exec", ns_->name(), "curl", "-sk",
                                     "--max-time", "10",    "-X",   method,      "-w",   "\n%{http_code}"};
    if (cert != nullptr) argv.insert(argv.end(), {"--cert", cert->cert_path, "--key", cert->key_path});
    if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    argv.push_back("https://127.0.0.1:8444" + path);
    return RunCurl(argv);
  }

  Reply PutAccountKey(const testkit::Cert& as, const std::string& key, const std::string& id) {
    return Curl(&as, "PUT", "/v1/owner/account-key", json::Dump(json::Json{{"account_key", key}, {"account_id", id}}));
  }

  std::string Listening() const { return ns_->Exec("ss -Hlntu"); }

  testkit::TempDir dir_;
  std::unique_ptr<testkit::Netns> ns_, peer_;
  std::unique_ptr<testkit::Process> hub_;
  int starts_ = 0;
};

}  // namespace tavrel::worker

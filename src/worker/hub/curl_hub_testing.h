// Test kit: the built tavrel under `tavrel serve` in a network namespace of
// its own, paired to an owner with an account key, with cameras and one
// signed share grant stored before it starts, and curl calling the API
// with the owner's account certificate or the viewer's.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "sharing/test_signer.h"
#include "store/cameras.h"
#include "testkit/certs.h"
#include "testkit/netns.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "worker/hub/serve_testing.h"
#include "worker/owner/owner_testing.h"
#include "worker/shares/grant_testing.h"

namespace tavrel::worker {

class CurlHubTest : public ::testing::Test {
 protected:
  // The hub's stored cameras (each enabled) and the viewer's grant: the
  // first camera with these words.
  struct Setup {
    std::string ns_prefix;
    std::vector<std::string> cameras;
    std::vector<std::string> perms;
  };

  // Starts once to learn the worker id, stores the set-up, starts again.
  void Serve(const Setup& setup) {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    ns_ = std::make_unique<testkit::Netns>(testkit::UniqueName(setup.ns_prefix));
    Start();
    const std::string worker_id = ListeningWorkerIds(hub_->Log()).at(0);
    ASSERT_EQ(hub_->Signal(SIGTERM, std::chrono::seconds(15)), 0) << hub_->Log();
    auto s = store::Store::Open(DataDir());
    store::UpdatePairing(
        *s,
        [&](store::Pairing& p) {
          p.paired = true;
          p.owner_public_key = owner_.Public();
        },
        {{"owner_account_key", base::Base64Encode(CertPoint(account_))}, {"owner_account_id", "acct"}});
    for (const std::string& did : setup.cameras) {
      store::SyncCameras(*s, {store::Camera{.did = did, .name = did, .provider = "rtsp", .enabled = true}}, 1);
      store::UpdateCamera(*s, did, {.enabled = true}, 1);
    }
    PutViewerGrant(*s, worker_id, "g1", "viewer-1", viewer_, {setup.cameras.front()}, setup.perms);
    s.reset();
    Start();
  }

  // Stores an active grant signed by the owner for the viewer's certificate.
  void PutViewerGrant(store::Store& s, const std::string& worker_id, const std::string& id, const std::string& account,
                      const testkit::Cert& cert, std::vector<std::string> cameras, std::vector<std::string> perms) {
    sharing::Grant g;
    g.id = id;
    g.version = 1;
    g.worker_id = worker_id;
    g.account_id = account;
    g.account_key = CertPoint(cert);
    g.cameras = std::move(cameras);
    g.perms = std::move(perms);
    g.issued_at = 1'700'000'000;
    store::PutGrant(s, testing::SignedRow(g, owner_, 1'700'000'000'000));
  }

  void TearDown() override {
    if (hub_) {
      EXPECT_EQ(hub_->Signal(SIGTERM, std::chrono::seconds(15)), 0) << hub_->Log();
    }
  }

  void Start() {
    hub_ = StartServe(*ns_, dir_.path(), ++starts_);
    ASSERT_TRUE(
        testkit::WaitUntil([&] { return ListeningWorkerIds(hub_->Log()).size() >= 1; }, std::chrono::seconds(20)))
        << hub_->Log();
  }

  std::filesystem::path DataDir() const { return dir_.path() / "config" / "tavrel"; }

  // What sqlite3 prints for a statement on the hub's database, without the
  // last line ends.
  std::string Sql(const std::string& statement) {
    auto r = testkit::Run({"sqlite3", (DataDir() / "tavrel.db").string(), statement});
    EXPECT_EQ(r.exit_code, 0) << statement;
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  struct Answer {
    int status = 0;
    json::Json body;
  };
  Answer Curl(const testkit::Cert& cert, const std::string& method, const std::string& path,
              const std::string& body = "") {
    std::vector<std::string> argv = {"ip",         "netns",        "exec",  ns_->name(),  "curl", "-sk",
                                     "--max-time", "10",           "-X",    method,       "-w",   "\n%{http_code}",
                                     "--cert",     cert.cert_path, "--key", cert.key_path};
    if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    argv.push_back("https://127.0.0.1:8444" + path);
    return Parsed(RunCurl(argv));
  }

  // A multipart POST as curl -F writes it, one -F per field.
  Answer CurlForm(const testkit::Cert& cert, const std::string& path, const std::vector<std::string>& fields) {
    std::vector<std::string> argv = {"ip",         "netns",        "exec",  ns_->name(),      "curl", "-sk",
                                     "--max-time", "20",           "-w",    "\n%{http_code}", "--cert",
                                     cert.cert_path, "--key",      cert.key_path};
    for (const std::string& f : fields) argv.insert(argv.end(), {"-F", f});
    argv.push_back("https://127.0.0.1:8444" + path);
    return Parsed(RunCurl(argv));
  }
  // The status and the JSON body (null when it is not JSON).
  static Answer Parsed(const Reply& r) {
    Answer a{r.status, nullptr};
    try {
      if (!r.body.empty()) a.body = json::Parse(r.body);
    } catch (const std::exception&) {
    }
    return a;
  }

  testkit::TempDir dir_;
  std::unique_ptr<testkit::Netns> ns_;
  std::unique_ptr<testkit::Process> hub_;
  int starts_ = 0;
  sharing::testing::TestKey owner_;
  testkit::Cert account_ = testkit::MakeCert(dir_.path(), "account", "ec");
  testkit::Cert viewer_ = testkit::MakeCert(dir_.path(), "viewer", "ec");
};

}  // namespace tavrel::worker

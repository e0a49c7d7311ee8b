// Peer-test helpers of the host: the built tavrel's `serve` on a temporary
// data directory in a network namespace of its own, its admin socket in a
// temporary runtime directory that this process also uses.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"
#include "host_testing.h"
#include "hub_call.h"
#include "platform/admin_socket.h"
#include "store/cameras.h"
#include "store/store.h"
#include "testkit/netns.h"
#include "testkit/process.h"
#include "testkit/scoped_env.h"
#include "testkit/tempdir.h"

namespace tavrel::host {

class HubFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for a network namespace";
    std::filesystem::create_directories(Run());
    chmod(Run().c_str(), 0700);
    std::filesystem::create_directories(Data());
    env_.Set("XDG_RUNTIME_DIR", Run().string());
    host_ = std::make_unique<Host>(Data(), "", "", "en", dir_ / "support");
    host_->SetShell(&shell_);
  }

  std::filesystem::path Data() const { return dir_ / "data"; }
  std::filesystem::path Run() const { return dir_ / "run"; }

  // Starts the hub and waits until its admin socket answers.
  void StartHub() {
    ns_ = std::make_unique<testkit::Netns>(testkit::UniqueName("hst"));
    hub_ = std::make_unique<testkit::Process>(
        *ns_,
        std::vector<std::string>{"env", "XDG_RUNTIME_DIR=" + Run().string(), TAVREL_BIN, "serve", "-data",
                                 Data().string(), "-ntp", "", "-no-portmap"},
        (dir_ / "serve.log").string());
    ASSERT_TRUE(testkit::WaitUntil([&] { return platform::AdminRunning(Data()); }, std::chrono::seconds(30)))
        << hub_->Log();
  }

  // Pairs the hub's store with an owner, as a finished pairing leaves it;
  // before StartHub.
  void MarkOwned() {
    auto s = store::Store::Open(Data());
    store::UpdatePairing(*s, [](store::Pairing& p) {
      p.paired = true;
      p.owner_name = "Lan's phone";
      p.paired_at = 1700000000;
    });
  }

  // The hub's own record of what it was asked to do, oldest first.
  std::vector<std::string> JournalActions() const {
    std::vector<std::string> out;
    const json::Json reply = HubCall(Data(), "GET", "/admin/v1/journal");
    for (const auto& e : reply["items"]) out.push_back(e["action"]);
    return out;
  }

  void TearDown() override {
    hub_.reset();
    ns_.reset();
  }

  testkit::TempDir dir_;
  testkit::ScopedEnv env_;
  RecordingShell shell_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<testkit::Netns> ns_;
  std::unique_ptr<testkit::Process> hub_;
};

}  // namespace tavrel::host

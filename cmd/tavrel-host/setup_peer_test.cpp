// The setup wizard's methods against the built console program and hub:
// an owned hub needs no wizard, starting the service returns the hub's
// status, the real `models list` and `service status`, and the background
// fix run as root through a fake pkexec.
#include <gtest/gtest.h>

#include "api_error.h"
#include "base/files.h"
#include "base/text.h"
#include "host_state.h"
#include "hub_testing.h"
#include "offline_testing.h"
#include "permissions.h"
#include "permissions_testing.h"
#include "testkit/mountns.h"

namespace tavrel::host {
namespace {

class SetupPeerTest : public HubFixture {
 protected:
  std::unique_ptr<Host> HostWith(const std::string& tavrel, const std::string& service = "") {
    auto h = std::make_unique<Host>(Data(), tavrel, service, "en", dir_ / "support");
    h->SetShell(&shell_);
    return h;
  }
};

TEST_F(SetupPeerTest, AnOwnedHubNeedsNoWizard) {
  MarkOwned();
  StartHub();
  EXPECT_EQ(host_->SetupInfo()["needed"], false);
  EXPECT_EQ(base::ReadFile(dir_ / "support" / "host.json").value_or(""), "{\"setup_done\":true}\n");
}

TEST_F(SetupPeerTest, ADoneSetupAsksNoHub) {
  const auto log = dir_ / "fake.log";
  testkit::Child fake(
      {"/usr/bin/python3", TAVREL_TESTDATA "/fake_hub.py", platform::AdminAddress(Data()).string(), log.string()});
  ASSERT_TRUE(fake.ReadUntil("ready")) << fake.out();
  WriteHostState(dir_ / "support", {.setup_done = true});
  EXPECT_EQ(host_->SetupInfo()["needed"], false);
  EXPECT_EQ(base::ReadFile(log).value_or(""), "");
  // Never finished: the hub is asked, and without an owner the wizard runs.
  std::filesystem::remove(dir_ / "support" / "host.json");
  EXPECT_EQ(host_->SetupInfo()["needed"], true);
  EXPECT_EQ(base::ReadFile(log).value_or(""), "[\"GET\", \"/admin/v1/status\", \"\"]\n");
}

TEST_F(SetupPeerTest, AnUnownedHubKeepsTheWizard) {
  StartHub();
  EXPECT_EQ(host_->SetupInfo()["needed"], true);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "support" / "host.json"));
}

TEST_F(SetupPeerTest, StartServiceReturnsTheHubsStatus) {
  env_.Set("FAKE_TAVREL_LOG", (dir_ / "args.log").string());
  StartHub();
  for (const std::string mode : {"installed-stopped", "not-installed"}) {
    env_.Set("FAKE_TAVREL_MODE", mode);
    const json::Json status = HostWith(TAVREL_TESTDATA "/fake_tavrel.py")->StartService();
    EXPECT_TRUE(status.contains("worker_id")) << status.dump();
  }
  const std::string args = base::ReadFile(dir_ / "args.log").value_or("");
  const std::string d = Data().string();
  EXPECT_EQ(args, "[\"service\", \"status\", \"-data\", \"" + d + "\"]\n[\"service\", \"restart\", \"-data\", \"" + d +
                      "\"]\n[\"service\", \"status\", \"-data\", \"" + d +
                      "\"]\n[\"service\", \"install\", \"-data\", \"" + d + "\", \"--\", \"-models\", \"" + d +
                      "/models\", \"-keep-awake\"]\n");
}

TEST_F(SetupPeerTest, ComponentsFromTheBuiltConsole) {
  env_.Set("TAVREL_FFMPEG", std::nullopt);
  const json::Json list = HostWith(TAVREL_BIN)->Components();
  ASSERT_GE(list.size(), 2u) << list.dump();
  for (const auto& c : list) {
    EXPECT_FALSE(c.value("asset", "").empty()) << c.dump();
    EXPECT_FALSE(c.contains("optional")) << c.dump();
    EXPECT_TRUE(c["size"].is_number_integer()) << c.dump();
  }
  // Nothing fetched into the fresh models folder.
  EXPECT_EQ(list[0]["state"], "missing");
  const json::Json& ffmpeg = list.back();
  EXPECT_EQ(ffmpeg["asset"], "ffmpeg");
  EXPECT_EQ(ffmpeg["state"], "system");
  EXPECT_EQ(ffmpeg["path"], "/usr/bin/ffmpeg");
  EXPECT_EQ(ffmpeg["version"].get<std::string>().substr(0, 4), "5.1.") << ffmpeg.dump();
}

// The built console fetching for real, with no network at all (a namespace
// with loopback only) and through proxies on loopback that refuse or reset
// the connection: each failure reaches the page as its own code, named by
// the kind the console reported, never by libcurl's words.
TEST_F(SetupPeerTest, DownloadFailuresOfTheBuiltConsoleKeepTheirKind) {
  ClearProxies(env_);
  auto code_of = [&](const std::string& tavrel) {
    try {
      HostWith(tavrel)->FetchComponents({"yunet"});
    } catch (const ApiError& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  const std::string yunet = "yunet: GET https://github.com/opencv/opencv_zoo/raw/main/models/";

  // The console inside a namespace of its own with loopback only.
  testkit::Netns offline(testkit::UniqueName("hso"));
  const std::string offline_text = code_of(WriteOfflineConsole(dir_ / "offline", offline).string());
  EXPECT_TRUE(offline_text.starts_with("offline: " + yunet)) << offline_text;

  // A proxy port where nothing listens.
  env_.Set("https_proxy", "http://127.0.0.1:1");
  std::string refused = code_of(TAVREL_BIN);
  EXPECT_TRUE(refused.starts_with("server_refused: " + yunet)) << refused;
  EXPECT_TRUE(refused.ends_with(": Couldn't connect to server")) << refused;

  // A proxy that resets every connection once it has read the request.
  testkit::Child resetter(
      {"/usr/bin/python3", "-c",
       "import socket, struct\n"
       "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(8)\n"
       "print('port', s.getsockname()[1], flush=True)\n"
       "while True:\n"
       "    c, _ = s.accept(); c.recv(4096)\n"
       "    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0)); c.close()\n"});
  const std::string port = resetter.WaitLine("port ").substr(5);
  env_.Set("https_proxy", "http://127.0.0.1:" + std::string(base::Trim(port)));
  const std::string reset = code_of(TAVREL_BIN);
  EXPECT_TRUE(reset.starts_with("server_reset: " + yunet)) << reset;
}

// A proxy that takes the connection and never answers: the console gives
// up after its 30 s without a byte, as a time-out of its own kind.
TEST_F(SetupPeerTest, AHangingServerTimesOut) {
  ClearProxies(env_);
  testkit::Child silent({"/usr/bin/python3", "-c",
                         "import socket, time\n"
                         "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(8)\n"
                         "print('port', s.getsockname()[1], flush=True)\n"
                         "held = [s.accept()[0] for _ in range(8)]\n"
                         "time.sleep(600)\n"});
  const std::string port = std::string(base::Trim(silent.WaitLine("port ").substr(5)));
  env_.Set("https_proxy", "http://127.0.0.1:" + port);
  std::string text = "no failure";
  try {
    HostWith(TAVREL_BIN)->FetchComponents({"yunet"});
  } catch (const ApiError& e) {
    text = e.what();
  }
  EXPECT_TRUE(text.starts_with("server_timeout: yunet: GET https://")) << text;
}

class BackgroundPeerTest : public HubFixture {
 protected:
  void SetUp() override {
    HubFixture::SetUp();
    if (IsSkipped()) return;
    testkit::EnterPrivateMounts();
    testkit::MountTmpfs("/etc/systemd/system");
    testkit::MountTmpfs("/etc/polkit-1/rules.d");
  }
  FakeTools tools_;
};

TEST_F(BackgroundPeerTest, StatusOfTheBuiltConsole) {
  auto host = std::make_unique<Host>(Data(), TAVREL_BIN, "hostfix", "en", dir_ / "support");
  tools_.Answer({{"systemctl show -p LoadState,ActiveState,MainPID hostfix.service",
                  {{"out", "LoadState=not-found\nActiveState=inactive\nMainPID=0\n"}, {"exit", 0}}}});
  EXPECT_EQ(host->Permissions()[0], json::Parse(R"({"id":"background","state":"fail","reason":"not_installed",
    "actions":["fix"]})"));
  base::WriteFileAtomic("/etc/systemd/system/hostfix.service", "[Service]\n");
  tools_.Answer({{"systemctl show -p LoadState,ActiveState,MainPID hostfix.service",
                  {{"out", "LoadState=loaded\nActiveState=inactive\nMainPID=0\n"}, {"exit", 0}}}});
  EXPECT_EQ(host->Permissions()[0], json::Parse(R"({"id":"background","state":"ok","reason":"service"})"));
}

TEST_F(BackgroundPeerTest, FixInstallsForTheDesktopUser) {
  tools_.Set("FAKE_PKEXEC_UID", "65534");
  tools_.Answer({{"systemctl show -p LoadState,ActiveState,MainPID hostfix.service",
                  {{"out", "LoadState=not-found\nActiveState=inactive\nMainPID=0\n"}, {"exit", 0}}},
                 {"systemctl daemon-reload", {{"exit", 0}}},
                 {"systemctl enable --now hostfix.service", {{"exit", 0}}}});
  auto host = std::make_unique<Host>(Data(), TAVREL_BIN, "hostfix", "en", dir_ / "support");
  host->PermissionAction("background", "fix");
  // pkexec ran the console as root; the account that asked holds the admin
  // socket, not root.
  EXPECT_EQ(base::ReadFile(Data() / "admin.sid").value_or(""), "65534\n");
  const auto unit = base::ReadFile("/etc/systemd/system/hostfix.service").value_or("");
  EXPECT_NE(unit.find("\"-models\" \"" + (Data() / "models").string() + "\" \"-keep-awake\""), std::string::npos)
      << unit;
  EXPECT_NE(base::ReadFile(Data() / "service.json").value_or("").find("\"-keep-awake\""), std::string::npos);
  // The hub the unit would run answers the host on the data directory.
  StartHub();
  EXPECT_EQ(host->Overview()["running"], true);
}

}  // namespace
}  // namespace tavrel::host

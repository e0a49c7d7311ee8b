// The service command of the built program against a recording fake
// systemctl on PATH, with the system's unit and polkit folders replaced by
// tmpfs in a private mount namespace; systemd-analyze reads every unit.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/files.h"
#include "testkit/mountns.h"
#include "testkit/netns.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"

namespace tavrel::cmd {
namespace {

constexpr const char* kFakeSystemctl = R"(#!/bin/sh
# Records each call; answers show from the unit file and the state it keeps.
echo "$*" >> "$FAKE_SYSTEMCTL_DIR/calls"
dir=/etc/systemd/system
if [ "$1" = "--user" ]; then dir="$HOME/.config/systemd/user"; shift; fi
case "$1" in
  show)
    if [ -f "$dir/$4" ]; then echo LoadState=loaded; else echo LoadState=not-found; fi
    if [ -f "$FAKE_SYSTEMCTL_DIR/active" ]; then echo ActiveState=active; echo MainPID=4242;
    else echo ActiveState=inactive; echo MainPID=0; fi ;;
  enable|restart|start) touch "$FAKE_SYSTEMCTL_DIR/active" ;;
  disable|stop) rm -f "$FAKE_SYSTEMCTL_DIR/active" ;;
esac
exit 0
)";

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for a private mount namespace";
    testkit::EnterPrivateMounts();
    testkit::MountTmpfs("/etc/systemd/system");
    testkit::MountTmpfs("/etc/polkit-1/rules.d");
    std::filesystem::create_directories(dir_ / "bin");
    base::WriteFileAtomic(dir_ / "bin" / "systemctl", kFakeSystemctl);
    std::filesystem::permissions(dir_ / "bin" / "systemctl", std::filesystem::perms(0755));
  }

  std::filesystem::path Data() const { return dir_ / "data"; }
  std::string Calls() const { return base::ReadFile(dir_ / "calls").value_or(""); }

  testkit::Result Tavrel(std::vector<std::string> args, std::vector<std::string> env = {}) const {
    std::vector<std::string> argv = {"env", "PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin",
                                      "FAKE_SYSTEMCTL_DIR=" + dir_.path().string(), "HOME=" + (dir_ / "home").string()};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(TAVREL_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    return testkit::Run(argv, {}, std::chrono::seconds(30));
  }

  testkit::TempDir dir_;
};

TEST_F(ServiceTest, InstallStatusRestartUninstall) {
  const std::string d = Data().string();
  auto install = Tavrel({"service", "install", "-data", d, "--", "-keep-awake", "-models", "/srv/m 1"},
                        {"SUDO_UID=65534"});
  ASSERT_EQ(install.exit_code, 0) << install.err;
  EXPECT_EQ(install.out, "installed tavrel: \"tavrel serve -data " + d + "\" runs in the background\nlog: " + d +
                             "/logs/tavrel.log\n");
  const std::string exe = std::filesystem::canonical(TAVREL_BIN).string();
  const auto unit = base::ReadFile("/etc/systemd/system/tavrel.service").value_or("");
  EXPECT_NE(unit.find("\nExecStart=\"" + exe + "\" \"serve\" \"-data\" \"" + d + "\" \"-log-file\" \"" + d +
                      "/logs/tavrel.log\" \"-keep-awake\" \"-models\" \"/srv/m 1\"\n"),
            std::string::npos)
      << unit;
  auto verify = testkit::Run({"systemd-analyze", "verify", "/etc/systemd/system/tavrel.service"});
  EXPECT_EQ(verify.exit_code, 0) << verify.err;
  EXPECT_EQ(base::ReadFile(Data() / "service.json").value_or(""),
            "{\"name\":\"tavrel\",\"system\":true,\"args\":[\"-keep-awake\",\"-models\",\"/srv/m 1\"]}\n");
  EXPECT_EQ(base::ReadFile(Data() / "admin.sid").value_or(""), "65534\n");
  // Owner-only, with an access list entry for the admin account.
  EXPECT_EQ(std::filesystem::status(Data()).permissions() & std::filesystem::perms::others_all,
            std::filesystem::perms::none);
  EXPECT_TRUE(std::filesystem::is_directory(Data() / "logs"));
  const auto rule = base::ReadFile("/etc/polkit-1/rules.d/50-tavrel-tavrel.rules").value_or("");
  EXPECT_NE(rule.find("action.lookup(\"unit\") == \"tavrel.service\""), std::string::npos) << rule;
  EXPECT_NE(rule.find("subject.user == \"nobody\""), std::string::npos) << rule;
  EXPECT_EQ(Calls(),
            "show -p LoadState,ActiveState,MainPID tavrel.service\ndaemon-reload\nenable --now tavrel.service\n");

  auto status = Tavrel({"service", "status", "-data", d});
  EXPECT_EQ(status.out, "tavrel: installed, running (pid 4242)\n");
  auto again = Tavrel({"service", "install", "-data", d});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "error: tavrel is already installed; uninstall it first\n");
  EXPECT_EQ(Tavrel({"service", "restart", "-data", d}).out, "restarted tavrel\n");

  auto removed = Tavrel({"service", "uninstall", "-data", d});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed tavrel (the data directory is kept)\n");
  EXPECT_FALSE(std::filesystem::exists(Data() / "service.json"));
  EXPECT_TRUE(std::filesystem::exists(Data() / "admin.sid"));
  EXPECT_FALSE(std::filesystem::exists("/etc/systemd/system/tavrel.service"));
  EXPECT_FALSE(std::filesystem::exists("/etc/polkit-1/rules.d/50-tavrel-tavrel.rules"));
  EXPECT_EQ(Tavrel({"service", "status", "-data", d}).out, "tavrel: not installed\n");
  auto gone = Tavrel({"service", "uninstall", "-data", d});
  EXPECT_EQ(gone.err, "error: tavrel is not installed\n");
  EXPECT_EQ(Tavrel({"service", "restart", "-data", d}).err, "error: tavrel is not installed\n");
}

TEST_F(ServiceTest, RecordedServeFlagsAndUserUnits) {
  const std::string d = Data().string();
  ASSERT_EQ(Tavrel({"service", "install", "-data", d, "-name", "hub-2", "--"}).exit_code, 0);
  EXPECT_EQ(base::ReadFile(Data() / "service.json").value_or(""), "{\"name\":\"hub-2\",\"system\":true,\"args\":[]}\n");
  ASSERT_EQ(Tavrel({"service", "uninstall", "-data", d, "-name", "hub-2"}).exit_code, 0);

  // Root gets a user unit only when asked; the exe is recorded when it is
  // not this program.
  auto user = Tavrel({"service", "install", "-data", d, "-user", "-exe", "/bin/true"});
  ASSERT_EQ(user.exit_code, 0) << user.err;
  EXPECT_EQ(base::ReadFile(Data() / "service.json").value_or(""),
            "{\"name\":\"tavrel\",\"system\":false,\"args\":null,\"exe\":\"/bin/true\"}\n");
  const auto unit = dir_ / "home" / ".config" / "systemd" / "user" / "tavrel.service";
  ASSERT_TRUE(std::filesystem::exists(unit));
  EXPECT_NE(base::ReadFile(unit).value_or("").find("ExecStart=\"/bin/true\" \"serve\""), std::string::npos);
  EXPECT_NE(Calls().find("--user enable --now tavrel.service\n"), std::string::npos) << Calls();
  EXPECT_EQ(base::ReadFile(Data() / "admin.sid").value_or(""), "0\n");
  // Asked without -user, root's status still finds the recorded user unit.
  auto status = Tavrel({"service", "status", "-data", d});
  EXPECT_EQ(status.out, "tavrel: installed, running (pid 4242)\n") << status.err;
  auto removed = Tavrel({"service", "uninstall", "-data", d, "-user"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;

  // Installed through pkexec, the account that asked owns the admin socket.
  auto pkexec = Tavrel({"service", "install", "-data", d, "-system", "-run-as", "nobody"}, {"PKEXEC_UID=65534"});
  ASSERT_EQ(pkexec.exit_code, 0) << pkexec.err;
  EXPECT_EQ(base::ReadFile(Data() / "admin.sid").value_or(""), "65534\n");
}

TEST_F(ServiceTest, Refusals) {
  const std::string d = Data().string();
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string err;
  };
  const Case cases[] = {
      {{"service"}, 2, "usage: tavrel service install|uninstall|status|restart|run [flags] [-- serve flags]\n"},
      {{"service", "frob", "-data", d}, 2, "usage: tavrel service install"},
      {{"service", "install", "-system", "-user"}, 1, "error: -system and -user exclude each other\n"},
      {{"service", "install", "-name", "a/b"}, 1, "error: -name: letters, digits, dot, dash and underscore only\n"},
      {{"service", "install", "-name", ".x"}, 1, "error: -name: letters, digits, dot, dash and underscore only\n"},
      {{"service", "install", "-name", std::string(101, 'a')}, 1, "error: -name: letters"},
      {{"service", "install", "-data", d, "--", "-data", "/x"}, 1,
       "error: -data and -log-file are set by the service; use -data before --\n"},
      {{"service", "install", "-data", d, "--", "--log-file=/x"}, 1, "error: -data and -log-file are set"},
      {{"service", "install", "-data", d, "stray", "--", "-keep-awake"}, 1,
       "error: unexpected \"stray\" (serve flags go after --)\n"},
      {{"service", "install", "-data", d, "-exe", "/tmp"}, 1, "error: -exe: /tmp is not an executable file\n"},
      {{"service", "install", "-data", d, "-exe", "/no/such"}, 1, "error: -exe: /no/such: "},
      {{"service", "install", "-data", d, "--", "-name", "x\nExecStartPre=/bin/sh"}, 1,
       "error: service: an argument holds a control character\n"},
      {{"service", "install", "-data", d, "-run-as", "no-such-account"}, 1,
       "error: -run-as: no account \"no-such-account\"\n"},
  };
  for (const auto& c : cases) {
    auto r = Tavrel(c.args);
    EXPECT_EQ(r.exit_code, c.exit) << c.args.back();
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.args.back() << "\n" << r.err;
  }
  EXPECT_EQ(Tavrel({"service", "status", "-name", std::string(100, 'a')}).exit_code, 0) << "100 characters fit";
  EXPECT_EQ(Calls().find("enable"), std::string::npos) << "a refused install reached systemctl";
  EXPECT_FALSE(std::filesystem::exists(Data() / "service.json"));
}

}  // namespace
}  // namespace tavrel::cmd

namespace tavrel::cmd {
namespace {

// Started by systemd (a Type=notify unit), serve says when it is ready and
// ends with 0 on SIGTERM.
TEST(ServeUnderSystemdTest, NotifiesReadyAndStopsCleanly) {
  if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for a network namespace";
  testkit::TempDir dir;
  testkit::Netns ns(testkit::UniqueName("sdn"));
  std::filesystem::create_directories(dir / "run");
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  const std::string notify = (dir / "notify").string();
  testkit::Child listener({"socat", "-u", "UNIX-RECV:" + notify, "STDOUT"});
  ASSERT_TRUE(testkit::WaitUntil([&] { return std::filesystem::exists(notify); }, std::chrono::seconds(5)));
  testkit::Process serve(ns,
                         {"env", "NOTIFY_SOCKET=" + notify, "XDG_RUNTIME_DIR=" + (dir / "run").string(), TAVREL_BIN,
                          "serve", "-data", (dir / "data").string(), "-ntp", "", "-no-portmap"},
                         (dir / "serve.log").string());
  EXPECT_TRUE(listener.ReadUntil("READY=1", std::chrono::seconds(20))) << serve.Log();
  EXPECT_EQ(serve.Signal(SIGTERM, std::chrono::seconds(15)), 0) << serve.Log();
  EXPECT_TRUE(listener.ReadUntil("STOPPING=1", std::chrono::seconds(5)));
}

}  // namespace
}  // namespace tavrel::cmd

namespace tavrel::cmd {
namespace {

// serve -dev prints the page's address with its token once; a port in use
// ends serve with the listen error.
TEST(ServeDevPageTest, PrintsItsTokenAndFailsOnABusyPort) {
  if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for a network namespace";
  testkit::TempDir dir;
  testkit::Netns ns(testkit::UniqueName("dev"));
  std::filesystem::create_directories(dir / "run");
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  const std::vector<std::string> serve = {"env", "XDG_RUNTIME_DIR=" + (dir / "run").string(), TAVREL_BIN, "serve",
                                          "-data", (dir / "data").string(), "-ntp", "", "-no-portmap", "-dev",
                                          "-dev-port", "8080"};
  {
    testkit::Process hub(ns, serve, (dir / "serve.log").string());
    ASSERT_TRUE(testkit::WaitUntil([&] { return hub.Log().find("?token=") != std::string::npos; },
                                   std::chrono::seconds(20)))
        << hub.Log();
    const std::string log = hub.Log();
    EXPECT_NE(log.find("dev page: http://127.0.0.1:8080/?token="), std::string::npos) << log;
    const std::string token = log.substr(log.find("?token=") + 7, 32);
    EXPECT_EQ(log.find(token, log.find("?token=") + 7 + 32), std::string::npos) << "the token was shown twice";
    auto page = ns.Exec("curl -s -o /dev/null -w '%{http_code}' 'http://127.0.0.1:8080/?token=" + token + "'");
    EXPECT_EQ(page, "200");
    EXPECT_EQ(hub.Signal(SIGTERM, std::chrono::seconds(15)), 0) << hub.Log();
  }
  testkit::Process busy(ns, {"socat", "TCP-LISTEN:8080,bind=127.0.0.1,fork", "SYSTEM:true"},
                        (dir / "socat.log").string());
  ASSERT_TRUE(testkit::WaitUntil([&] { return ns.Exec("ss -Hlnt 'sport = :8080'").find("8080") != std::string::npos; },
                                 std::chrono::seconds(5)));
  std::vector<std::string> argv = {"ip", "netns", "exec", ns.name()};
  argv.insert(argv.end(), serve.begin(), serve.end());
  auto r = testkit::Run(argv, {}, std::chrono::seconds(30));
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.err.find("error: "), r.err.rfind('\n', r.err.size() - 2) + 1) << r.err;
}

}  // namespace
}  // namespace tavrel::cmd

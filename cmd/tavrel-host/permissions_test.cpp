// The permission list and its fixes against fake system programs that
// record their command lines.
#include "permissions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "api_error.h"
#include "base/files.h"
#include "permissions_testing.h"
#include "platform/service_record.h"

namespace tavrel::host {
namespace {

using Argv = std::vector<std::string>;

class PermissionsTest : public ::testing::Test {
 protected:
  PermissionsTest() {
    std::filesystem::create_directories(data_);
    ctx_.tavrel = tools_.tavrel().string();
    ctx_.status_argv = {ctx_.tavrel, "service", "status", "-data", data_.string()};
    ctx_.data_dir = data_;
    ctx_.user = "alice";
    ctx_.ufw_conf = dir_ / "ufw.conf";
    ctx_.open = [this](std::vector<std::vector<std::string>> c) { opened_.push_back(c.at(0)); };
  }
  void Record(bool system, std::vector<std::string> args) {
    platform::WriteServiceRecord(data_, {.name = "tavrel", .system = system, .args = std::move(args)});
  }
  std::string Outcome(const std::string& check, const std::string& action) {
    try {
      PermissionActionOf(ctx_, check, action);
    } catch (const ApiError& e) {
      return e.code() + ": " + e.message();
    }
    return "ok";
  }

  testkit::TempDir dir_;
  std::filesystem::path data_ = dir_ / "data dir 'q'";
  FakeTools tools_;
  PermissionContext ctx_;
  std::vector<std::vector<std::string>> opened_;
};

const std::string kPower = "gsettings get org.gnome.settings-daemon.plugins.power ";

TEST_F(PermissionsTest, StatesFromRecordedOutputs) {
  struct Case {
    std::string name;
    std::string mode;            // the fake console's service status
    std::optional<bool> system;  // service.json; nothing: none
    bool keep_awake;
    json::Json answers;
    std::string ufw_conf;
    json::Json want;
  };
  const std::string ufw_both =
      "Status: active\n\nTo Action From\n8443,8444,8555/tcp ALLOW Anywhere # Tavrelon worker (TCP)\n"
      "8555/udp ALLOW Anywhere # Tavrelon worker (UDP)\n";
  const Case cases[] = {
      {"nothing installed, no firewall, no desktop", "not-installed", std::nullopt, false, json::Json::object(), "",
       // Neither GNOME's setting nor logind answers: the check cannot tell.
       json::Parse(R"([{"id":"background","state":"fail","reason":"not_installed","actions":["fix"]},
         {"id":"autostart","state":"pending","reason":"not_installed"},{"id":"firewall","state":"ok","reason":"private"},
         {"id":"sleep","state":"warn","reason":"unknown"}])")},
      {"system unit enabled, ufw with both rules, sleeps after 30 min",
       "installed-stopped",
       true,
       false,
       {{"systemctl show tavrel.service -p UnitFileState", {{"out", "UnitFileState=enabled\n"}, {"exit", 0}}},
        {"ufw status", {{"out", ufw_both}, {"exit", 0}}},
        {kPower + "sleep-inactive-ac-type", {{"out", "'suspend'\n"}, {"exit", 0}}},
        {kPower + "sleep-inactive-ac-timeout", {{"out", "uint32 1800\n"}, {"exit", 0}}}},
       "",
       // Installed without the host's serve flags: the hub would not find the components.
       json::Parse(R"([{"id":"background","state":"warn","reason":"old_flags","actions":["fix"]},
         {"id":"autostart","state":"ok","reason":"automatic"},{"id":"firewall","state":"ok","reason":"private"},
         {"id":"sleep","state":"warn","reason":"sleeps","number":30,"actions":["system","open"]}])")},
      {"keep-awake holds the machine; ufw lacks the UDP rule; unit disabled",
       "installed-stopped",
       true,
       true,
       {{"systemctl show tavrel.service -p UnitFileState", {{"out", "UnitFileState=disabled\n"}, {"exit", 0}}},
        {"ufw status", {{"out", ufw_both.substr(0, ufw_both.find("8555/udp"))}, {"exit", 0}}},
        {kPower + "sleep-inactive-ac-type", {{"out", "'suspend'\n"}, {"exit", 0}}},
        {kPower + "sleep-inactive-ac-timeout", {{"out", "1800\n"}, {"exit", 0}}}},
       "",
       json::Parse(R"([{"id":"background","state":"ok","reason":"service"},
         {"id":"autostart","state":"warn","reason":"manual","actions":["fix"]},
         {"id":"firewall","state":"fail","reason":"missing","actions":["fix"]},
         {"id":"sleep","state":"ok","reason":"assertion","number":30}])")},
      {"user unit without lingering; firewalld missing a port; suspend masked",
       "installed-stopped",
       false,
       false,
       {{"systemctl --user show tavrel.service -p UnitFileState", {{"out", "UnitFileState=enabled\n"}, {"exit", 0}}},
        {"loginctl show-user alice -p Linger", {{"out", "Linger=no\n"}, {"exit", 0}}},
        {"firewall-cmd --state", {{"out", "running\n"}, {"exit", 0}}},
        {"firewall-cmd --list-ports", {{"out", "8443/tcp 8444/tcp 8555/tcp\n"}, {"exit", 0}}},
        {kPower + "sleep-inactive-ac-timeout", {{"out", "uint32 1200\n"}, {"exit", 0}}},
        {"systemctl is-enabled suspend.target", {{"out", "masked\n"}, {"exit", 1}}}},
       "",
       json::Parse(R"([{"id":"background","state":"warn","reason":"old_flags","actions":["fix"]},
         {"id":"autostart","state":"warn","reason":"manual","actions":["fix"]},
         {"id":"firewall","state":"fail","reason":"missing","actions":["fix"]},
         {"id":"sleep","state":"ok","reason":"never"}])")},
      {"lingering user unit; firewalld open; never sleeps; ufw enabled but unreadable",
       "fail",
       false,
       false,
       {{"systemctl --user show tavrel.service -p UnitFileState", {{"out", "UnitFileState=enabled\n"}, {"exit", 0}}},
        {"loginctl show-user alice -p Linger", {{"out", "Linger=yes\n"}, {"exit", 0}}},
        {"ufw status", {{"out", "ERROR: You need to be root to run this script\n"}, {"exit", 1}}},
        {kPower + "sleep-inactive-ac-type", {{"out", "'nothing'\n"}, {"exit", 0}}},
        {kPower + "sleep-inactive-ac-timeout", {{"out", "1200\n"}, {"exit", 0}}}},
       "ENABLED=yes\n",
       json::Parse(R"([{"id":"background","state":"fail","reason":"not_installed","actions":["fix"]},
         {"id":"autostart","state":"ok","reason":"automatic"},
         {"id":"firewall","state":"fail","reason":"missing","actions":["fix"]},
         {"id":"sleep","state":"ok","reason":"never"}])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools_.Set("FAKE_TAVREL_MODE", c.mode);
    tools_.Answer(c.answers);
    std::filesystem::remove(data_ / "service.json");
    if (c.system) Record(*c.system, c.keep_awake ? ServeFlags(data_) : Argv{});
    base::WriteFileAtomic(ctx_.ufw_conf, c.ufw_conf);
    EXPECT_EQ(ChecksJson(PermissionsOf(ctx_)), c.want);
  }
  // Without GNOME's power schema, logind's idle action decides.
  const std::string logind =
      "busctl get-property org.freedesktop.login1 /org/freedesktop/login1 "
      "org.freedesktop.login1.Manager ";
  const struct {
    json::Json answers;
    std::string reason;
    int64_t minutes;
  } idle[] = {
      {{{logind + "IdleAction", {{"out", "s \"suspend\"\n"}, {"exit", 0}}},
        {logind + "IdleActionUSec", {{"out", "t 1800000000\n"}, {"exit", 0}}}},
       "sleeps",
       30},
      {{{logind + "IdleAction", {{"out", "s \"ignore\"\n"}, {"exit", 0}}}}, "never", 0},
      {{{"systemctl is-enabled suspend.target", {{"out", "masked\n"}, {"exit", 1}}}}, "never", 0},
      {{{kPower + "sleep-inactive-ac-type", {{"out", "'suspend'\n"}, {"exit", 0}}}}, "unknown", 0},
  };
  for (const auto& c : idle) {
    tools_.Answer(c.answers);
    const Check sleep = PermSleep(ctx_);
    EXPECT_EQ(sleep.reason, c.reason) << c.answers.dump();
    EXPECT_EQ(sleep.number, c.minutes) << c.answers.dump();
  }
  // Flags that name another models folder are old flags too; no record at
  // all leaves nothing to compare.
  tools_.Set("FAKE_TAVREL_MODE", "installed-stopped");
  Record(true, {"-models", "/elsewhere", "-keep-awake"});
  EXPECT_EQ(PermBackground(ctx_).reason, "old_flags");
  std::filesystem::remove(data_ / "service.json");
  EXPECT_EQ(PermBackground(ctx_).reason, "service");
  // An unreadable service.json is no unit at all.
  base::WriteFileAtomic(data_ / "service.json", "{not json");
  EXPECT_EQ(PermAutostart(ctx_).state, "pending");
}

TEST_F(PermissionsTest, FixesRunTheseCommandLines) {
  const std::string bin = tools_.bin().string();
  const std::string d = data_.string();
  Record(true, {});
  const std::string tcp_add = "ufw allow proto tcp to any port 8443,8444,8555 comment Tavrelon worker (TCP)";
  const std::string udp_add = "ufw allow proto udp to any port 8555 comment Tavrelon worker (UDP)";
  tools_.Answer(
      {{"ufw status", {{"out", "Status: active\n"}, {"exit", 0}}}, {tcp_add, {{"exit", 0}}}, {udp_add, {{"exit", 0}}}});
  ASSERT_EQ(Outcome("firewall", "fix"), "ok");
  // Deleting a rule that is not there fails (exit 1 here) and is ignored.
  EXPECT_EQ(
      tools_.Seen(),
      (std::vector<Argv>{
          {"ufw", "status"},
          {"pkexec", bin + "/ufw", "delete", "allow", "proto", "tcp", "to", "any", "port", "8443,8444,8555"},
          {"ufw", "delete", "allow", "proto", "tcp", "to", "any", "port", "8443,8444,8555"},
          {"pkexec", bin + "/ufw", "allow", "proto", "tcp", "to", "any", "port", "8443,8444,8555", "comment",
           "Tavrelon worker (TCP)"},
          {"ufw", "allow", "proto", "tcp", "to", "any", "port", "8443,8444,8555", "comment", "Tavrelon worker (TCP)"},
          {"pkexec", bin + "/ufw", "delete", "allow", "proto", "udp", "to", "any", "port", "8555"},
          {"ufw", "delete", "allow", "proto", "udp", "to", "any", "port", "8555"},
          {"pkexec", bin + "/ufw", "allow", "proto", "udp", "to", "any", "port", "8555", "comment",
           "Tavrelon worker (UDP)"},
          {"ufw", "allow", "proto", "udp", "to", "any", "port", "8555", "comment", "Tavrelon worker (UDP)"},
      }));

  tools_.Answer(
      {{"firewall-cmd --state", {{"out", "running\n"}, {"exit", 0}}},
       {"firewall-cmd --permanent --add-port=8443/tcp --add-port=8444/tcp --add-port=8555/tcp", {{"exit", 0}}},
       {"firewall-cmd --permanent --add-port=8555/udp", {{"exit", 0}}},
       {"firewall-cmd --reload", {{"exit", 0}}}});
  ASSERT_EQ(Outcome("firewall", "fix"), "ok");
  std::vector<Argv> elevated;
  for (const auto& argv : tools_.Seen())
    if (argv[0] == "pkexec") elevated.push_back(argv);
  const std::string fw = bin + "/firewall-cmd";
  EXPECT_EQ(
      elevated,
      (std::vector<Argv>{
          {"pkexec", fw, "--permanent", "--remove-port=8443/tcp", "--remove-port=8444/tcp", "--remove-port=8555/tcp"},
          {"pkexec", fw, "--permanent", "--add-port=8443/tcp", "--add-port=8444/tcp", "--add-port=8555/tcp"},
          {"pkexec", fw, "--permanent", "--remove-port=8555/udp"},
          {"pkexec", fw, "--permanent", "--add-port=8555/udp"},
          {"pkexec", fw, "--reload"},
      }));

  tools_.Answer({{"systemctl enable tavrel.service", {{"exit", 0}}}});
  ASSERT_EQ(Outcome("autostart", "fix"), "ok");
  EXPECT_EQ(tools_.Seen(), (std::vector<Argv>{{"systemctl", "show", "tavrel.service", "-p", "UnitFileState"},
                                              {"pkexec", bin + "/systemctl", "enable", "tavrel.service"},
                                              {"systemctl", "enable", "tavrel.service"}}));
  Record(false, {});
  tools_.Answer(
      {{"systemctl --user enable tavrel.service", {{"exit", 0}}}, {"loginctl enable-linger alice", {{"exit", 0}}}});
  ASSERT_EQ(Outcome("autostart", "fix"), "ok");
  EXPECT_EQ(tools_.Seen(), (std::vector<Argv>{{"systemctl", "--user", "show", "tavrel.service", "-p", "UnitFileState"},
                                              {"systemctl", "--user", "enable", "tavrel.service"},
                                              {"loginctl", "show-user", "alice", "-p", "Linger"},
                                              {"loginctl", "enable-linger", "alice"}}));

  tools_.Answer(
      {{"gsettings set org.gnome.settings-daemon.plugins.power sleep-inactive-ac-type nothing", {{"exit", 0}}}});
  ASSERT_EQ(Outcome("sleep", "system"), "ok");
  EXPECT_EQ(tools_.Seen(), (std::vector<Argv>{{"gsettings", "set", "org.gnome.settings-daemon.plugins.power",
                                               "sleep-inactive-ac-type", "nothing"}}));
  ASSERT_EQ(Outcome("sleep", "open"), "ok");
  ASSERT_EQ(Outcome("firewall", "open"), "ok");
  EXPECT_EQ(opened_, (std::vector<Argv>{{"gnome-control-center", "power"}, {"gnome-control-center", "network"}}));
  EXPECT_EQ(Outcome("sleep", "delayed"), "invalid_request: unknown action sleep/delayed");

  // The data directory, blanks and quotes included, stays one argument. The
  // recorded system unit is removed first, as root.
  tools_.Set("FAKE_TAVREL_MODE", "ok");
  Record(true, {});
  ASSERT_EQ(Outcome("background", "fix"), "ok");
  const Argv uninstall{"service", "uninstall", "-system", "-data", d};
  const Argv install{"service", "install", "-system", "-run-as",     "alice",      "-data",
                     d,         "--",      "-models", d + "/models", "-keep-awake"};
  auto pk = [&](const Argv& argv) {
    Argv with_pkexec{"pkexec", tools_.tavrel().string()};
    with_pkexec.insert(with_pkexec.end(), argv.begin(), argv.end());
    return with_pkexec;
  };
  EXPECT_EQ(tools_.Seen(), (std::vector<Argv>{pk(uninstall), uninstall, pk(install), install}));
  // A user unit (the one Start at login makes) is removed as the user; with
  // no unit recorded nothing is removed.
  Record(false, {});
  ASSERT_EQ(Outcome("background", "fix"), "ok");
  EXPECT_EQ(tools_.Seen(),
            (std::vector<Argv>{{"service", "uninstall", "-user", "-data", d}, pk(install), install}));
  std::filesystem::remove(data_ / "service.json");
  ASSERT_EQ(Outcome("background", "fix"), "ok");
  EXPECT_EQ(tools_.Seen(), (std::vector<Argv>{pk(install), install}));
}

TEST_F(PermissionsTest, RefusedPromptsAndFailures) {
  struct Case {
    int exit;
    std::string out, want;
  };
  const Case cases[] = {
      {126, "", "cancelled: cancelled"},
      // No polkit or no agent: no prompt was seen, so this is no cancel.
      {127, "Error getting authority: Error initializing authority: Could not connect\n",
       "action_failed: Error getting authority: Error initializing authority: Could not connect"},
      {1, "  Error executing command as another user\n", "action_failed: Error executing command as another user"},
      {5, "", "action_failed: exit status 5"},
  };
  for (const auto& c : cases) {
    tools_.Answer({{"pkexec", {{"out", c.out}, {"exit", c.exit}}}});
    EXPECT_EQ(Outcome("background", "fix"), c.want) << c.exit;
  }
  // Refusing to delete an old rule goes on; refusing to add one ends the fix.
  tools_.Seen();
  tools_.Answer({{"ufw status", {{"out", "Status: active\n"}, {"exit", 0}}}, {"pkexec", {{"exit", 126}}}});
  EXPECT_EQ(Outcome("firewall", "fix"), "cancelled: cancelled");
  int prompts = 0;
  for (const auto& argv : tools_.Seen()) prompts += argv[0] == "pkexec";
  EXPECT_EQ(prompts, 2);
}

TEST_F(PermissionsTest, ElevatesOnlyAConsoleOnlyRootCanChange) {
  chmod(tools_.bin().c_str(), 0777);
  EXPECT_EQ(Outcome("background", "fix").substr(0, 15), "action_failed: ");
  chmod(tools_.bin().c_str(), 0755);
  ASSERT_EQ(chown(tools_.tavrel().c_str(), 65534, 65534), 0);
  EXPECT_EQ(Outcome("background", "fix").substr(0, 15), "action_failed: ");
  ctx_.tavrel = "tavrel";  // found on a search path is not enough either
  EXPECT_EQ(Outcome("background", "fix").substr(0, 15), "action_failed: ");
  EXPECT_TRUE(tools_.Seen().empty());  // pkexec never ran
}

}  // namespace
}  // namespace tavrel::host

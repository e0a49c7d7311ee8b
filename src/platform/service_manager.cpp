#include "platform/service_manager.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"

extern char** environ;

namespace tavrel::platform {
namespace {

struct Outcome {
  int exit_code = -1;
  std::string out;  // standard output and error together
};

// Runs systemctl with args; --user for a user unit.
Outcome Systemctl(const ServiceSpec& spec, std::vector<std::string> args) {
  std::vector<std::string> argv = {"systemctl"};
  if (!spec.system) argv.push_back("--user");
  argv.insert(argv.end(), args.begin(), args.end());
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) throw Error(std::string("systemctl: pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "systemctl", &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    throw Error(std::string("systemctl: ") + std::strerror(rc));
  }
  Outcome o;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Its answers are a few lines; more is not read into memory.
    if (o.out.size() < 65'536) o.out.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

// systemctl that must succeed.
void Must(const ServiceSpec& spec, std::vector<std::string> args) {
  const std::string verb = args.front();
  Outcome o = Systemctl(spec, std::move(args));
  if (o.exit_code != 0) throw Error("systemctl " + verb + ": " + std::string(base::Trim(o.out)));
}

std::map<std::string, std::string> Show(const ServiceSpec& spec) {
  Outcome o = Systemctl(spec, {"show", "-p", "LoadState,ActiveState,MainPID", spec.Unit()});
  if (o.exit_code != 0) throw Error("systemctl show: " + std::string(base::Trim(o.out)));
  std::map<std::string, std::string> props;
  std::istringstream lines(o.out);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) props[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return props;
}

bool Installed(const ServiceSpec& spec) {
  if (std::filesystem::exists(UnitPath(spec))) return true;
  auto props = Show(spec);
  return props["LoadState"] != "not-found" && !props["LoadState"].empty();
}

// A JavaScript string literal for a name that passed the name pattern or
// is an account name.
std::string JsString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void WritePolkitRule(const ServiceSpec& spec, uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || found == nullptr) {
    throw Error("service permissions: no account with uid " + std::to_string(uid));
  }
  const std::string rule =
      "// Written by \"tavrel service install\": the account that installed the\n"
      "// service may start, stop and restart it.\n"
      "polkit.addRule(function(action, subject) {\n"
      "  if (action.id == \"org.freedesktop.systemd1.manage-units\" &&\n"
      "      action.lookup(\"unit\") == " + JsString(spec.Unit()) + " &&\n"
      "      subject.user == " + JsString(found->pw_name) + ") {\n"
      "    var verb = action.lookup(\"verb\");\n"
      "    if (verb == \"start\" || verb == \"stop\" || verb == \"restart\") return polkit.Result.YES;\n"
      "  }\n"
      "});\n";
  const std::filesystem::path path = PolkitRulePath(spec);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  base::WriteFileAtomic(path, rule);
  // polkitd reads the rules as its own account.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read | std::filesystem::perms::others_read);
}

}  // namespace

std::string PolkitRulePath(const ServiceSpec& spec) { return "/etc/polkit-1/rules.d/50-tavrel-" + spec.name + ".rules"; }

void InstallService(const ServiceSpec& spec, std::optional<uid_t> admin_uid) {
  if (Installed(spec)) throw Error(kErrServiceExists);
  const std::filesystem::path unit = UnitPath(spec);
  const std::string text = UnitText(spec);
  std::error_code ec;
  std::filesystem::create_directories(unit.parent_path(), ec);
  base::WriteFileAtomic(unit, text);
  // systemd reads system units as root, but tools read them as anyone.
  std::filesystem::permissions(unit, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  Must(spec, {"daemon-reload"});
  if (spec.system && admin_uid && *admin_uid != 0) WritePolkitRule(spec, *admin_uid);
  Must(spec, {"enable", "--now", spec.Unit()});
}

void UninstallService(const ServiceSpec& spec) {
  if (!Installed(spec)) throw Error(kErrServiceMissing);
  // A unit that is not running refuses nothing here: disable --now stops
  // what runs and unhooks it in one step.
  Must(spec, {"disable", "--now", spec.Unit()});
  std::error_code ec;
  std::filesystem::remove(UnitPath(spec), ec);
  if (spec.system) std::filesystem::remove(PolkitRulePath(spec), ec);
  Must(spec, {"daemon-reload"});
}

void RestartService(const ServiceSpec& spec) {
  if (!Installed(spec)) throw Error(kErrServiceMissing);
  Must(spec, {"restart", spec.Unit()});
}

std::string ServiceStatus(const ServiceSpec& spec) {
  auto props = Show(spec);
  const std::string& load = props["LoadState"];
  if (load.empty() || load == "not-found") return "not installed";
  const std::string& active = props["ActiveState"];
  if (active == "active") return "installed, running (pid " + props["MainPID"] + ")";
  if (active == "activating") return "installed, state 2";
  if (active == "deactivating") return "installed, state 3";
  if (active == "reloading") return "installed, state 5";
  return "installed, stopped";
}

}  // namespace tavrel::platform

#include "service.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <regex>

#include "base/json.h"
#include "platform/machine.h"
#include "platform/service_manager.h"
#include "store/secure.h"
#include "worker/hub/serve_flags.h"

namespace tavrel::cmd {
namespace {

constexpr const char* kUsage =
    "usage: tavrel service install|uninstall|status|restart|run [flags] [-- serve flags]\n"
    "\n"
    "  install     run \"tavrel serve\" in the background, at login (macOS) or boot,\n"
    "              restarted whenever it exits; the log goes to <data>/logs/tavrel.log\n"
    "  uninstall   stop it and remove it\n"
    "  status      say whether it is installed and running\n"
    "  restart     stop it and start it again\n"
    "  run         macOS app only: what the launchd agent inside Tavrelon Host.app\n"
    "              runs (-name <label> -launch <agent.json>), see docs/INSTALLERS.md\n"
    "\n"
    "Flags after \"--\" are passed to \"tavrel serve\" (for example -- -pair :9443).\n";

[[noreturn]] void UsageExit() {
  std::fputs(kUsage, stderr);
  std::exit(2);
}

std::optional<passwd> Account(const std::string& name, std::string& buf) {
  buf.resize(16'384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return pw;
}

std::filesystem::path Home() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  passwd* pw = getpwuid(getuid());
  return pw != nullptr ? std::filesystem::path(pw->pw_dir) : std::filesystem::path();
}

// The account that installs: the one that ran sudo or pkexec (the desktop
// host elevates through pkexec), else this one.
uid_t InstallingUid() {
  for (const char* name : {"SUDO_UID", "PKEXEC_UID"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    char* end = nullptr;
    const unsigned long uid = std::strtoul(value, &end, 10);
    if (*end == '\0') return static_cast<uid_t>(uid);
  }
  return getuid();
}

// Gives the data directory to the account the unit runs as, without
// following links.
void GiveTo(const std::filesystem::path& dir, uid_t uid, gid_t gid) {
  if (lchown(dir.c_str(), uid, gid) != 0) throw Error("-run-as: " + dir.string() + ": " + std::strerror(errno));
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (lchown(e.path().c_str(), uid, gid) != 0) {
      throw Error("-run-as: " + e.path().string() + ": " + std::strerror(errno));
    }
  }
}

}  // namespace

bool SetsDataOrLog(const std::string& arg) {
  std::string_view a = arg;
  if (a.starts_with("--")) a.remove_prefix(1);
  return a == "-data" || a == "-log-file" || a.starts_with("-data=") || a.starts_with("-log-file=");
}

bool ValidServiceName(const std::string& name) {
  static const std::regex pattern("^[A-Za-z0-9][A-Za-z0-9._-]{0,99}$");
  return std::regex_match(name, pattern);
}

platform::ServiceSpec NewService(std::string name, const std::string& data,
                                 std::optional<std::vector<std::string>> args, bool system, bool user,
                                 std::string run_as) {
  if (system && user) throw Error("-system and -user exclude each other");
  if (name.empty()) name = "tavrel";
  if (!ValidServiceName(name)) throw Error("-name: letters, digits, dot, dash and underscore only");
  platform::ServiceSpec s;
  s.name = name;
  s.data_dir = std::filesystem::absolute(data);
  s.exe = platform::RunningProgram();
  if (args) {
    for (const auto& a : *args) {
      if (SetsDataOrLog(a)) throw Error("-data and -log-file are set by the service; use -data before --");
    }
  }
  s.args = std::move(args);
  s.system = system || (!user && geteuid() == 0);
  if (s.system && run_as.empty()) {
    // A system unit runs as the account that ran sudo unless told.
    const char* sudo_user = std::getenv("SUDO_USER");
    if (sudo_user != nullptr && std::string_view(sudo_user) != "root") run_as = sudo_user;
  }
  if (!run_as.empty()) {
    std::string buf;
    if (!Account(run_as, buf)) throw Error("-run-as: no account " + json::Json(run_as).dump());
  }
  s.run_as = run_as;
  s.home = Home();
  // Every word must be one the unit can carry.
  platform::UnitText(s);
  return s;
}

platform::ServiceSpec ServiceFromRecord(const ServiceRecord& r, const std::string& data) {
  platform::ServiceSpec s = NewService(r.name, data, r.args, r.system, !r.system, r.system ? r.run_as : "");
  if (!r.exe.empty()) s.exe = r.exe;
  return s;
}

void InstallServiceFor(const platform::ServiceSpec& spec) {
  store::SecureDir(spec.data_dir / "logs");
  // The installing account keeps control: a later install by root alone
  // (a setup program) keeps the account recorded before.
  const uid_t installer = InstallingUid();
  if (installer != 0 || store::AdminSID(spec.data_dir).empty()) {
    store::WriteSecret(spec.data_dir / "admin.sid", std::to_string(installer) + "\n");
  }
  store::SecureDir(spec.data_dir);
  if (!spec.run_as.empty()) {
    std::string buf;
    auto pw = Account(spec.run_as, buf);
    if (!pw) throw Error("-run-as: no account " + json::Json(spec.run_as).dump());
    GiveTo(spec.data_dir, pw->pw_uid, pw->pw_gid);
  }
  std::optional<uid_t> admin;
  if (const std::string sid = store::AdminSID(spec.data_dir); !sid.empty()) admin = std::stoul(sid);
  try {
    platform::InstallService(spec, admin);
  } catch (const Error& e) {
    if (e.Is(platform::kErrServiceExists)) throw Error(spec.name + " is already installed; uninstall it first");
    if (spec.system && geteuid() != 0) throw Wrap("the service manager needs an administrator", e);
    throw;
  }
  ServiceRecord r;
  r.name = spec.name;
  r.system = spec.system;
  r.run_as = spec.run_as;
  r.args = spec.args;
  if (spec.exe != platform::RunningProgram()) r.exe = spec.exe.string();
  WriteServiceRecord(spec.data_dir, r);
}

void UninstallServiceFor(const platform::ServiceSpec& spec) {
  try {
    platform::UninstallService(spec);
  } catch (const Error& e) {
    if (e.Is(platform::kErrServiceMissing)) throw Error(spec.name + " is not installed");
    if (spec.system && geteuid() != 0) throw Wrap("the service manager needs an administrator", e);
    throw;
  }
  std::error_code ec;
  std::filesystem::remove(spec.data_dir / "service.json", ec);
}

void RestartServiceFor(const platform::ServiceSpec& spec) {
  try {
    platform::RestartService(spec);
  } catch (const Error& e) {
    if (e.Is(platform::kErrServiceMissing)) throw Error(spec.name + " is not installed");
    throw Wrap("restarting " + spec.name + " needs an administrator or the user who installed it", e);
  }
}

void Service(Args args) {
  if (args.empty()) UsageExit();
  const std::string sub = args[0];
  if (sub == "run") {
    ServiceRun(args.subspan(1));
    return;
  }
  Args rest = args.subspan(1);
  std::optional<std::vector<std::string>> serve_args;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != "--") continue;
    serve_args.emplace(rest.begin() + i + 1, rest.end());
    rest = rest.subspan(0, i);
    break;
  }
  base::FlagSet flags("service " + sub);
  std::string data, name, run_as, exe;
  bool system = false, user = false;
  worker::DataFlag(flags, &data);
  flags.String("name", &name, "",
               "the launchd label, systemd unit or Windows service name; empty gives a reverse-domain label on "
               "macOS and tavrel elsewhere");
  flags.Bool("system", &system, false,
             "macOS: a launchd daemon for all users instead of an agent of this user; Linux: a system unit (the "
             "default when run as root)");
  flags.Bool("user", &user, false, "Linux: a systemd user unit (the default when not root)");
  flags.String("run-as", &run_as, "",
               "a system-wide service runs as this account (default: the one that ran sudo); packages use a "
               "dedicated one");
  flags.String("exe", &exe, "",
               "the binary the service runs (default: this one, symlinks resolved); a stable symlink such as "
               "~/tavrel/current/tavrel lets a deploy switch releases without installing again");
  ParseOrExit(flags, rest);
  if (!flags.Args().empty()) {
    throw Error("unexpected " + json::Json(flags.Args()[0]).dump() + " (serve flags go after --)");
  }
  platform::ServiceSpec spec = NewService(name, data, serve_args, system, user, run_as);
  // Without -system or -user, the other verbs go where this service was
  // installed: the desktop user asking about the system unit that the
  // host's background fix made means that unit, not a user unit of its own.
  if (sub != "install" && !system && !user) {
    if (const auto r = ReadServiceRecord(spec.data_dir); r && r->name == spec.name && r->system != spec.system) {
      spec = NewService(name, data, serve_args, r->system, !r->system, r->system ? r->run_as : "");
    }
  }
  if (!exe.empty()) spec.exe = ServiceExe(exe);

  if (sub == "install") {
    InstallServiceFor(spec);
    std::printf("installed %s: \"tavrel serve -data %s\" runs in the background\nlog: %s\n", spec.name.c_str(),
                spec.data_dir.c_str(), spec.LogFile().c_str());
  } else if (sub == "uninstall") {
    UninstallServiceFor(spec);
    std::printf("removed %s (the data directory is kept)\n", spec.name.c_str());
  } else if (sub == "status") {
    std::printf("%s: %s\n", spec.name.c_str(), platform::ServiceStatus(spec).c_str());
  } else if (sub == "restart") {
    RestartServiceFor(spec);
    std::printf("restarted %s\n", spec.name.c_str());
  } else {
    UsageExit();
  }
}

std::filesystem::path ServiceExe(const std::string& path) {
  const std::filesystem::path abs = std::filesystem::absolute(path);
  std::error_code ec;
  auto st = std::filesystem::status(abs, ec);
  if (ec) throw Error("-exe: " + abs.string() + ": " + ec.message());
  if (!std::filesystem::is_regular_file(st)) throw Error("-exe: " + abs.string() + " is not an executable file");
  return abs;
}

}  // namespace tavrel::cmd

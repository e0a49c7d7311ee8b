#include "permissions.h"

#include <charconv>
#include <optional>
#include <sstream>

#include "api_error.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "elevate.h"
#include "platform/service_record.h"
#include "system_query.h"

namespace tavrel::host {
namespace fs = std::filesystem;
namespace {

constexpr const char* kPowerSchema = "org.gnome.settings-daemon.plugins.power";

struct Rule {
  const char* name;
  const char* proto;
  const char* ports;
};
constexpr Rule kRules[] = {{"Tavrelon worker (TCP)", "tcp", kTcpPorts}, {"Tavrelon worker (UDP)", "udp", kUdpPorts}};

bool Has(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

std::string ReadOr(const fs::path& p) {
  try {
    return base::ReadFile(p).value_or("");
  } catch (const std::exception&) {
    return "";
  }
}

// A program to elevate, found on PATH; action_failed when missing.
std::string Program(const std::string& name) {
  auto exe = base::FindOnPath(name, base::IsExecutableFile);
  if (!exe) throw ApiError("action_failed", name + " was not found");
  return *exe;
}

// The hub's unit as service.json names it.
struct Unit {
  std::string name;
  bool system = true;
};

std::optional<Unit> RecordedUnit(const fs::path& data) {
  auto r = platform::ReadServiceRecord(data);
  if (!r) return std::nullopt;
  return Unit{r->name + ".service", r->system};
}

std::vector<std::string> Systemctl(const Unit& u, std::vector<std::string> rest) {
  std::vector<std::string> argv{"systemctl"};
  if (!u.system) argv.push_back("--user");
  argv.insert(argv.end(), rest.begin(), rest.end());
  return argv;
}

// The autostart facts: "" when there is no unit, else its UnitFileState.
std::string UnitFileState(const Unit& u) {
  const QueryResult r = Query(Systemctl(u, {"show", u.name, "-p", "UnitFileState"}));
  const std::string_view line = base::Trim(r.out);
  if (r.exit_code != 0 || !line.starts_with("UnitFileState=")) return "";
  return std::string(line.substr(14));
}

bool Lingering(const std::string& user) {
  return base::Trim(Query({"loginctl", "show-user", user, "-p", "Linger"}).out) == "Linger=yes";
}

enum class Firewall { kNone, kUfw, kFirewalld };

struct FirewallFacts {
  Firewall kind = Firewall::kNone;
  bool open = true;
};

bool UfwEnabled(const fs::path& conf) {
  std::istringstream in(ReadOr(conf));
  for (std::string line; std::getline(in, line);) {
    std::string v(base::Trim(line));
    if (v == "ENABLED=yes" || v == "ENABLED=\"yes\"") return true;
  }
  return false;
}

FirewallFacts ReadFirewall(const PermissionContext& c) {
  const QueryResult ufw = Query({"ufw", "status"});
  if (Has(ufw.out, "Status: active")) {
    bool open = true;
    for (const auto& rule : kRules) open = open && Has(ufw.out, std::string("# ") + rule.name);
    return {Firewall::kUfw, open};
  }
  // ufw shows its rules to root only: enabled but unreadable counts as
  // missing rules, so the fix adds them rather than the check passing blind.
  if (ufw.exit_code != 0 && UfwEnabled(c.ufw_conf)) return {Firewall::kUfw, false};
  if (base::Trim(Query({"firewall-cmd", "--state"}).out) == "running") {
    std::istringstream ports(Query({"firewall-cmd", "--list-ports"}).out);
    std::vector<std::string> open_ports;
    for (std::string p; ports >> p;) open_ports.push_back(p);
    bool open = true;
    for (const auto& rule : kRules) {
      std::istringstream list(rule.ports);
      for (std::string port; std::getline(list, port, ',');) {
        const std::string want = port + "/" + rule.proto;
        open = open && std::find(open_ports.begin(), open_ports.end(), want) != open_ports.end();
      }
    }
    return {Firewall::kFirewalld, open};
  }
  return {};
}

// "uint32 1800" or "1800"; 0 when unreadable.
int64_t LastNumber(std::string_view text) {
  text = base::Trim(text);
  const size_t sp = text.rfind(' ');
  if (sp != std::string_view::npos) text = text.substr(sp + 1);
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() && n > 0 ? n : 0;
}

// One property of logind's manager ("s \"suspend\"", "t 1800000000"):
// its value without type and quotes; nothing when logind does not answer.
std::optional<std::string> Logind(const char* property) {
  const QueryResult r = Query({"busctl", "get-property", "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", property});
  if (r.exit_code != 0) return std::nullopt;
  std::string_view v = base::Trim(r.out);
  if (const size_t sp = v.find(' '); sp != std::string_view::npos) v = v.substr(sp + 1);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// Seconds of idle on mains power before the machine sleeps: 0 for never,
// nothing when no source of the fact answered (no evidence is no "never").
std::optional<int64_t> SleepTimeout() {
  // A masked suspend target cannot be reached whatever anything asks.
  if (base::Trim(Query({"systemctl", "is-enabled", "suspend.target"}).out) == "masked") return 0;
  const QueryResult type = Query({"gsettings", "get", kPowerSchema, "sleep-inactive-ac-type"});
  if (type.exit_code == 0) {
    if (base::Trim(type.out) == "'nothing'") return 0;
    const QueryResult timeout = Query({"gsettings", "get", kPowerSchema, "sleep-inactive-ac-timeout"});
    if (timeout.exit_code == 0) return LastNumber(timeout.out);
  }
  // No desktop setting: logind's own idle action, where it answers.
  const auto action = Logind("IdleAction");
  if (!action) return std::nullopt;
  if (*action != "ignore" && *action != "lock") {
    const int64_t secs = LastNumber(Logind("IdleActionUSec").value_or("")) / 1'000'000;
    return secs > 0 ? secs : 0;
  }
  return 0;
}

void FixFirewall(const PermissionContext& c) {
  const FirewallFacts f = ReadFirewall(c);
  if (f.kind == Firewall::kUfw) {
    const std::string ufw = Program("ufw");
    for (const auto& rule : kRules) {
      try {
        // A rule left from before is replaced; there may be none.
        Elevated({ufw, "delete", "allow", "proto", rule.proto, "to", "any", "port", rule.ports});
      } catch (const ApiError&) {
      }
      Elevated({ufw, "allow", "proto", rule.proto, "to", "any", "port", rule.ports, "comment", rule.name});
    }
  } else if (f.kind == Firewall::kFirewalld) {
    const std::string cmd = Program("firewall-cmd");
    for (const auto& rule : kRules) {
      std::vector<std::string> remove{cmd, "--permanent"}, add{cmd, "--permanent"};
      std::istringstream list(rule.ports);
      for (std::string port; std::getline(list, port, ',');) {
        remove.push_back("--remove-port=" + port + "/" + rule.proto);
        add.push_back("--add-port=" + port + "/" + rule.proto);
      }
      try {
        Elevated(remove);
      } catch (const ApiError&) {
      }
      Elevated(add);
    }
    Elevated({cmd, "--reload"});
  }
}

void FixAutostart(const PermissionContext& c) {
  const auto unit = RecordedUnit(c.data_dir);
  if (!unit) throw ApiError("action_failed", "the service is not installed");
  const bool enabled = UnitFileState(*unit) == "enabled";
  if (unit->system) {
    if (!enabled) Elevated({Program("systemctl"), "enable", unit->name});
    return;
  }
  if (!enabled) Unelevated(Systemctl(*unit, {"enable", unit->name}));
  // A user's units start with the machine only while the user lingers.
  if (!Lingering(c.user)) Unelevated({"loginctl", "enable-linger", c.user});
}

void FixBackground(const PermissionContext& c) {
  if (c.tavrel.empty()) throw ApiError("no_tavrel", "the tavrel command was not found");
  if (c.user.empty()) throw ApiError("action_failed", "the desktop user is unknown");
  auto verb = [&](const char* name, const char* kind) {
    std::vector<std::string> argv{c.tavrel, "service", name, kind};
    if (std::string_view(name) == "install") argv.insert(argv.end(), {"-run-as", c.user});
    argv.insert(argv.end(), {"-data", c.data_dir.string()});
    argv.insert(argv.end(), c.name_args.begin(), c.name_args.end());
    return argv;
  };
  // A unit that runs other flags goes first: install refuses to replace one.
  if (const auto unit = RecordedUnit(c.data_dir)) {
    try {
      if (unit->system) {
        Elevated(verb("uninstall", "-system"));
      } else {
        Unelevated(verb("uninstall", "-user"));
      }
    } catch (const ApiError& e) {
      // Only a dismissed prompt stops the fix; a unit already gone is fine.
      if (e.code() == "cancelled") throw;
    }
  }
  std::vector<std::string> argv = verb("install", "-system");
  argv.push_back("--");
  const std::vector<std::string> flags = ServeFlags(c.data_dir);
  argv.insert(argv.end(), flags.begin(), flags.end());
  Elevated(argv);
}

void Open(const PermissionContext& c, std::vector<std::vector<std::string>> candidates) {
  if (!c.open) throw ApiError("action_failed", "no settings app can be opened here");
  c.open(std::move(candidates));
}

}  // namespace

std::vector<std::string> ServeFlags(const fs::path& data_dir) {
  return {"-models", (data_dir / "models").string(), "-keep-awake"};
}

Check PermBackground(const PermissionContext& c) {
  Check out{.id = "background", .state = "ok", .reason = "service"};
  const QueryResult r = c.status_argv.empty() ? QueryResult{} : Query(c.status_argv);
  // Only a plain "installed" answer counts; anything else is read as not.
  if (r.exit_code != 0 || !Has(r.out, ": installed")) {
    out.state = "fail", out.reason = "not_installed", out.actions = {"fix"};
    return out;
  }
  // The record is what the unit runs; without one there is nothing to compare.
  const auto record = platform::ReadServiceRecord(c.data_dir);
  if (record && record->args.value_or(std::vector<std::string>{}) != ServeFlags(c.data_dir)) {
    out.state = "warn", out.reason = "old_flags", out.actions = {"fix"};
  }
  return out;
}

Check PermAutostart(const PermissionContext& c) {
  Check out{.id = "autostart", .state = "pending", .reason = "not_installed"};
  const auto unit = RecordedUnit(c.data_dir);
  if (!unit) return out;
  const std::string state = UnitFileState(*unit);
  if (state.empty() || state == "not-found") return out;
  if (state == "enabled" && (unit->system || Lingering(c.user))) {
    out.state = "ok", out.reason = "automatic";
  } else {
    out.state = "warn", out.reason = "manual", out.actions = {"fix"};
  }
  return out;
}

Check PermFirewall(const PermissionContext& c) {
  Check out{.id = "firewall", .state = "ok", .reason = "private"};
  if (!ReadFirewall(c).open) out.state = "fail", out.reason = "missing", out.actions = {"fix"};
  return out;
}

Check PermSleep(const PermissionContext& c) {
  Check out{.id = "sleep", .state = "ok", .reason = "never"};
  const std::optional<int64_t> timeout = SleepTimeout();
  if (!timeout) {
    out.state = "warn", out.reason = "unknown";
    return out;
  }
  if (*timeout == 0) return out;
  out.number = *timeout / 60;
  if (Has(ReadOr(c.data_dir / "service.json"), "\"-keep-awake\"")) {
    out.reason = "assertion";
  } else {
    out.state = "warn", out.reason = "sleeps", out.actions = {"system", "open"};
  }
  return out;
}

std::vector<Check> PermissionsOf(const PermissionContext& c) {
  return {PermBackground(c), PermAutostart(c), PermFirewall(c), PermSleep(c)};
}

void PermissionActionOf(const PermissionContext& c, const std::string& check, const std::string& action) {
  const std::string key = check + "/" + action;
  if (key == "background/fix") {
    FixBackground(c);
  } else if (key == "autostart/fix") {
    FixAutostart(c);
  } else if (key == "firewall/fix") {
    FixFirewall(c);
  } else if (key == "firewall/open") {
    Open(c, {{"gnome-control-center", "network"}});
  } else if (key == "sleep/system") {
    Unelevated({"gsettings", "set", kPowerSchema, "sleep-inactive-ac-type", "nothing"});
  } else if (key == "sleep/open") {
    Open(c, {{"gnome-control-center", "power"}});
  } else {
    throw InvalidRequest("unknown action " + key);
  }
}

}  // namespace tavrel::host

#include "platform/service_unit.h"

#include "base/error.h"

namespace tavrel::platform {

std::string ExecWord(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) throw Error("service: an argument holds a control character");
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':  // a specifier otherwise
        out += "%%";
        break;
      case '$':  // an environment variable otherwise
        out += "$$";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

std::string UnitText(const ServiceSpec& s) {
  std::vector<std::string> words = {s.exe.string(), "serve", "-data", s.data_dir.string(), "-log-file",
                                    s.LogFile().string()};
  if (s.args) words.insert(words.end(), s.args->begin(), s.args->end());
  std::string exec;
  for (const auto& w : words) exec += (exec.empty() ? "" : " ") + ExecWord(w);

  // Restarted 2 s after any failure, at most three times a day (the start
  // and three restarts), as the service manager's recovery was set up.
  std::string text =
      "[Unit]\n"
      "Description=Tavrelon worker\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "StartLimitIntervalSec=86400\n"
      "StartLimitBurst=4\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart=" + exec + "\n"
      "Restart=on-failure\n"
      "RestartSec=2\n";
  if (s.system) {
    // The admin socket's directory, only this account's.
    text += "RuntimeDirectory=" + s.name + "\nRuntimeDirectoryMode=0700\n";
    if (!s.run_as.empty()) text += "User=" + s.run_as + "\n";
  }
  text += "\n[Install]\nWantedBy=";
  text += s.system ? "multi-user.target\n" : "default.target\n";
  return text;
}

std::filesystem::path UnitPath(const ServiceSpec& s) {
  if (s.system) return std::filesystem::path("/etc/systemd/system") / s.Unit();
  return s.home / ".config" / "systemd" / "user" / s.Unit();
}

}  // namespace tavrel::platform

// The background service as a systemd unit: the stand-in for the Windows
// service of the same name. One unit per name; a system unit when the
// service runs for the machine, else a user unit. Its command line is the
// program's "serve" with the data directory, the log file and the serve
// flags, each word quoted by systemd's rules, so no flag can add a
// directive, a specifier or a variable.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::platform {

struct ServiceSpec {
  std::string name = "tavrel";        // the unit is "<name>.service"
  std::filesystem::path exe = {};     // absolute
  std::filesystem::path data_dir = {};  // absolute
  // The serve flags after the service's own; nothing when none were given.
  std::optional<std::vector<std::string>> args = std::nullopt;
  bool system = false;                // a system unit, else a user unit
  std::string run_as = {};            // system units: the account (User=)
  std::filesystem::path home = {};    // user units live under it

  std::filesystem::path LogFile() const { return data_dir / "logs" / "tavrel.log"; }
  std::string Unit() const { return name + ".service"; }
};

// One word of an ExecStart line: in double quotes, with backslash, double
// quote, "%" and "$" escaped. Throws tavrel::Error for a word holding a
// control character (NUL, newline, ...): it could end the line.
std::string ExecWord(std::string_view word);

// The unit file's text. Throws as ExecWord does.
std::string UnitText(const ServiceSpec& spec);

// /etc/systemd/system/<unit> for a system unit,
// <home>/.config/systemd/user/<unit> for a user unit.
std::filesystem::path UnitPath(const ServiceSpec& spec);

}  // namespace tavrel::platform

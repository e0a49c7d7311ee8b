#include "defaults.h"

#include <cstdlib>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "children.h"
#include "host.h"
#include "host_state.h"
#include "platform/machine.h"
#include "store/store.h"

namespace tavrel::host {
namespace fs = std::filesystem;
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

fs::path Absolute(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return ec ? p : abs.lexically_normal();
}

}  // namespace

fs::path DefaultDataDir(const std::string& flag, const fs::path& system_dir) {
  if (!flag.empty()) return Absolute(flag);
  std::error_code ec;
  if (fs::is_directory(system_dir, ec)) return Absolute(system_dir);
  return Absolute(store::DefaultDir());
}

std::string FindConsole(const std::string& flag) {
  if (!flag.empty()) return flag;
  try {
    const fs::path beside = platform::RunningProgram().parent_path() / "tavrel";
    std::error_code ec;
    if (fs::is_regular_file(beside, ec)) return beside.string();
  } catch (const std::exception&) {
    // No program path: only the search path is left.
  }
  return FindOnPath("tavrel").value_or("");
}

std::string SystemLanguage() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const std::string v = Env(name);
    if (!v.empty()) return base::Lower(v).starts_with("vi") ? "vi" : "en";
  }
  return "en";
}

fs::path SupportDir() {
  fs::path config = Env("XDG_CONFIG_HOME");
  if (config.empty() || !config.is_absolute()) {
    const std::string home = Env("HOME");
    config = home.empty() ? fs::path() : fs::path(home) / ".config";
  }
  if (config.empty()) {
    std::error_code ec;
    config = fs::temp_directory_path(ec);
    if (ec) config = "/tmp";
  }
  return config / "Tavrelon";
}

std::string SavedLanguage(const fs::path& support) { return ReadHostState(support).lang; }

std::unique_ptr<Host> NewHost(const HostFlags& flags) {
  const fs::path support = SupportDir();
  try {
    base::MakeOwnerOnlyDir(support);
  } catch (const std::exception& e) {
    log::Warn("host: settings folder", {{"dir", support.string()}, log::Err(e)});
  }
  std::string lang = flags.lang == "en" || flags.lang == "vi" ? flags.lang : SavedLanguage(support);
  if (lang.empty()) lang = SystemLanguage();
  std::string tavrel = FindConsole(flags.tavrel);
  // Children are started by absolute path only.
  if (!tavrel.empty()) tavrel = Absolute(tavrel).string();
  return std::make_unique<Host>(DefaultDataDir(flags.data), std::move(tavrel), flags.service, std::move(lang), support);
}

}  // namespace tavrel::host

// Where the host looks for things when no flag says: the hub's data
// directory, the console program, the language and its own settings folder.
// Each reads the environment and the file system once; call at start-up.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace tavrel::host {

class Host;
struct HostFlags;

// The system service's data directory, used when it exists.
inline constexpr const char* kSystemDataDir = "/var/lib/tavrelon";

// The flag when non-empty; else kSystemDataDir when it exists; else the
// hub's default (store::DefaultDir). Made absolute when possible.
std::filesystem::path DefaultDataDir(const std::string& flag, const std::filesystem::path& system_dir = kSystemDataDir);

// The flag unchanged when non-empty; else "tavrel" beside the running
// program when it exists; else "tavrel" on the absolute entries of PATH;
// else empty.
std::string FindConsole(const std::string& flag);

// From LC_ALL, LC_MESSAGES and LANG, the first non-empty: "vi" when it
// starts with "vi" (any case), else "en"; "en" when all are empty.
std::string SystemLanguage();

// "Tavrelon" in $XDG_CONFIG_HOME, else ~/.config, else the temporary
// directory. Not created here.
std::filesystem::path SupportDir();

// The language of host.json in the support folder when it is "en" or "vi";
// empty otherwise (no file, unreadable, another value).
std::string SavedLanguage(const std::filesystem::path& support);

// The host with every default applied, its support folder made (0700).
std::unique_ptr<Host> NewHost(const HostFlags& flags);

}  // namespace tavrel::host

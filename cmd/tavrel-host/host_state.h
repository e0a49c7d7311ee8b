// host.json in the host's settings folder: whether the first-run setup was
// finished and the chosen language. Written whole as one compact JSON object
// and a line feed, 0600 in a 0700 folder, through a temporary file.
// No state; the page changes it one call at a time.
#pragma once

#include <filesystem>
#include <string>

namespace tavrel::host {

struct HostState {
  bool setup_done = false;
  std::string lang = {};  // "en" or "vi"; empty: not chosen
};

// A missing, unreadable or foreign file (not JSON, not an object, too
// large) reads as not set up and no language; a language other than "en"
// or "vi" reads as none.
HostState ReadHostState(const std::filesystem::path& support);

// Throws tavrel::Error when the folder or the file cannot be written.
void WriteHostState(const std::filesystem::path& support, const HostState& state);

}  // namespace tavrel::host

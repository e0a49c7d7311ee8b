// Peer-test helpers for downloads without a network: the built console run
// inside a network namespace that has loopback only, and an environment
// whose proxies do not stand in for the missing route.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "testkit/netns.h"
#include "testkit/scoped_env.h"

namespace tavrel::host {

// Unsets every proxy variable libcurl reads.
inline void ClearProxies(testkit::ScopedEnv& env) {
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"}) {
    env.Set(name, std::nullopt);
  }
}

// Writes dir/tavrel, which runs TAVREL_BIN with its arguments inside ns;
// returns its path.
inline std::filesystem::path WriteOfflineConsole(const std::filesystem::path& dir, const testkit::Netns& ns) {
  std::filesystem::create_directories(dir);
  const auto path = dir / "tavrel";
  std::ofstream(path) << "#!/bin/sh\nexec ip netns exec " << ns.name() << " " TAVREL_BIN " \"$@\"\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

}  // namespace tavrel::host

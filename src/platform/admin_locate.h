// Where a data directory's worker listens, as every client looks for it: the
// runtime directory a worker of this account binds in, then, for a system
// unit recorded in the data directory's service.json, the unit's own runtime
// directory /run/<name> (its RuntimeDirectory=). The look-up only names
// places; the dial checks the server's account at each.
#pragma once

#include <filesystem>
#include <vector>

namespace tavrel::platform {

// Where system units' runtime directories are.
inline constexpr const char* kSystemRuntimeRoot = "/run";

// The admin socket's paths for the data directory, in the order a client
// tries them: AdminAddress first, then the system unit's when service.json
// names one ("system": true and a plain unit name). Never fails: a missing
// or unreadable record adds nothing.
std::vector<std::filesystem::path> AdminSocketPaths(const std::filesystem::path& data_dir,
                                                    const std::filesystem::path& system_root = kSystemRuntimeRoot);

}  // namespace tavrel::platform

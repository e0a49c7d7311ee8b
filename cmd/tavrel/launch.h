// The desktop app's agent: its launch file (agent.json) and the copy of
// the worker program it keeps beside it. On this platform the agent does
// not become the worker: "tavrel service install" makes the service.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/service_record.h"

namespace tavrel::cmd {

using platform::ReadServiceRecord;
using platform::ServiceRecord;
using platform::WriteServiceRecord;

// ""tavrel service run" is the agent of the macOS app; ...".
extern const char* const kAgentOnlyOnMac;

struct Launch {
  std::string data;               // empty: the default data directory
  std::vector<std::string> args;  // serve flags
  bool hold = false;              // the agent waits while set
};

// A missing file is an empty launch. Throws "<path>: ..." for one that does
// not decode or whose flags set -data or -log-file.
Launch ReadLaunch(const std::filesystem::path& path);
// Through "<path>.tmp" (0600), its folder made 0700 when missing.
void WriteLaunch(const std::filesystem::path& path, const Launch& launch);

// The worker copy "tavrel" in bin: kept when an update of it is pending
// (the marker is in the data directory) or when it is byte for byte this
// program (same SHA-256); otherwise replaced by this program, its
// ".previous" and ".failed" files removed. The copy is never run.
std::filesystem::path AgentBinary(const std::filesystem::path& bin, const std::filesystem::path& self,
                                  const std::filesystem::path& data_dir);

// Copies source to a new target (it must not exist, and neither is
// followed when a link) with mode; synced to disk unless the caller syncs
// the whole file system afterwards (sync false).
void CopyFile(const std::filesystem::path& source, const std::filesystem::path& target, std::filesystem::perms mode,
              bool sync = true);

// The stop and start of a "bundle" record for the data move: hold sets the
// launch file's hold (then fails: no agent runs here); release clears it
// and points it at the new data directory.
void HoldAgent(const ServiceRecord& record);
void ReleaseAgent(const std::filesystem::path& data_dir, const ServiceRecord& record);

}  // namespace tavrel::cmd

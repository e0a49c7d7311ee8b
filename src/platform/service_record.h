// service.json in the data directory: which service serves it, so that
// update and data move can find the service and install it again. One
// JSON object on one line, owner-only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::platform {

struct ServiceRecord {
  std::string name = {};
  bool system = false;
  std::string run_as = {};  // empty: left out
  // The serve flags given after "--": written null when none were given.
  std::optional<std::vector<std::string>> args = std::nullopt;
  std::string exe = {};      // only when not this program; empty: left out
  std::string manager = {};  // "bundle" for the desktop app's agent
  std::string launch = {};   // the agent's launch file
};

// Replaces the record atomically (0600).
void WriteServiceRecord(const std::filesystem::path& data_dir, const ServiceRecord& record);

// Nothing when the file is missing, does not decode or has no name.
std::optional<ServiceRecord> ReadServiceRecord(const std::filesystem::path& data_dir);

}  // namespace tavrel::platform

// The service command: the hub as a systemd unit that starts at boot (a
// system unit) or at login (a user unit) and comes back when it fails.
// Data move and update rebuild the service from its record with the same
// functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "platform/service_record.h"
#include "platform/service_unit.h"

namespace tavrel::cmd {

using platform::ReadServiceRecord;
using platform::ServiceRecord;
using platform::WriteServiceRecord;

void Service(Args args);

// A checked description: the name pattern, -system and -user, serve flags
// that would set -data or -log-file a second time, the account to run as.
// A system unit when system is set, or when root runs it without user.
platform::ServiceSpec NewService(std::string name, const std::string& data,
                                 std::optional<std::vector<std::string>> args, bool system, bool user,
                                 std::string run_as);

// The description of a recorded service for another data directory.
platform::ServiceSpec ServiceFromRecord(const ServiceRecord& record, const std::string& data);

// Prepares the data directory (logs, admin.sid, owner-only, the account's
// own), installs and starts the unit, and writes service.json.
void InstallServiceFor(const platform::ServiceSpec& spec);
// Restarts the unit ("<name> is not installed", or the account's refusal).
void RestartServiceFor(const platform::ServiceSpec& spec);
// Stops and removes the unit and deletes service.json.
void UninstallServiceFor(const platform::ServiceSpec& spec);

// -exe: an existing regular file, made absolute but not resolved.
std::filesystem::path ServiceExe(const std::string& path);

// service run: the desktop app's agent (launch.cpp).
void ServiceRun(Args args);

// Whether a serve flag sets what the service or the agent sets itself (one
// or two dashes, with or without "=value").
bool SetsDataOrLog(const std::string& arg);

// The name pattern of services and agent labels.
bool ValidServiceName(const std::string& name);

}  // namespace tavrel::cmd

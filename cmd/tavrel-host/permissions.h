// The permission list of the wizard on Linux: whether the hub runs as a
// system service (background), starts with the machine (autostart), is let
// through the firewall on its ports (firewall) and keeps the machine awake
// (sleep); and the fixes the page offers for each.
//
// Every call queries the machine afresh (the page polls every 3 s) through
// Query; a query that fails reads as the failing condition. Fixes that
// need root go through Elevated (pkexec); the rest run as the user.
//
// Threading: any thread; calls wait for their child processes.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "check.h"

namespace tavrel::host {

// Ports opened for the hub: pairing, API and media (TCP), media (UDP).
inline constexpr const char* kTcpPorts = "8443,8444,8555";
inline constexpr const char* kUdpPorts = "8555";

struct PermissionContext {
  std::string tavrel = {};                    // the console program; empty: unknown
  std::vector<std::string> status_argv = {};  // its `service status` command line
  std::vector<std::string> name_args = {};    // "-name" and the service name, or none
  std::filesystem::path data_dir = {};
  std::string user = {};  // the desktop user, who runs the hub and holds the admin socket
  std::filesystem::path ufw_conf = "/etc/ufw/ufw.conf";
  // Opens a settings app (no wait); throws ApiError.
  std::function<void(std::vector<std::vector<std::string>>)> open = {};
};

// The serve flags of every service the host installs, whichever way: the
// models folder the wizard downloads into (<data>/models) and keep-awake.
std::vector<std::string> ServeFlags(const std::filesystem::path& data_dir);

// "ok" "service" when installed with ServeFlags; "warn" "old_flags" with
// the fix when the recorded unit runs other flags (a hub that would not find
// the components); "fail" "not_installed" with the fix when there is none.
Check PermBackground(const PermissionContext& c);
Check PermAutostart(const PermissionContext& c);
Check PermFirewall(const PermissionContext& c);
Check PermSleep(const PermissionContext& c);
// The four, in that order. Never fails.
std::vector<Check> PermissionsOf(const PermissionContext& c);

// The fix keyed "check/action". "background/fix" replaces a recorded unit
// (removed first, as the account that owns it) with a system unit run as the
// desktop user with ServeFlags. Throws ApiError: "invalid_request"
// "unknown action check/action", "cancelled", "action_failed".
void PermissionActionOf(const PermissionContext& c, const std::string& check, const std::string& action);

}  // namespace tavrel::host

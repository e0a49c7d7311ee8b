// Installing, removing, restarting and querying the background service
// through systemctl (found on PATH): the stand-in for the Windows service
// manager. A system unit may also get a polkit rule that lets the account
// that installed it start, stop and restart it without root.
//
// Errors are tavrel::Error; systemctl's own failure reads
// "systemctl <verb>: <its message>".
#pragma once

#include <optional>
#include <string>

#include <sys/types.h>

#include "base/error.h"
#include "platform/service_unit.h"

namespace tavrel::platform {

// The unit file exists already.
inline constexpr Sentinel kErrServiceExists{"service: already installed"};
// No unit file and systemd knows no such unit.
inline constexpr Sentinel kErrServiceMissing{"service: not installed"};

// Writes the unit (atomically), reloads systemd, adds the polkit rule for
// admin_uid (system units, an account other than root), then enables and
// starts the unit. Throws kErrServiceExists before changing anything.
void InstallService(const ServiceSpec& spec, std::optional<uid_t> admin_uid);

// Stops and disables the unit, removes its file and polkit rule, reloads.
// Throws kErrServiceMissing when there is none.
void UninstallService(const ServiceSpec& spec);

// systemctl restart. Throws kErrServiceMissing when there is none.
void RestartService(const ServiceSpec& spec);

// "not installed", "installed, stopped", "installed, running (pid N)", or
// "installed, state N" while starting (2), stopping (3) or reloading (5).
std::string ServiceStatus(const ServiceSpec& spec);

// Where the polkit rule of a system unit goes.
std::string PolkitRulePath(const ServiceSpec& spec);

}  // namespace tavrel::platform

// The Mi Home provider of the account and camera commands, built for a
// session file: the worker's own (worker::NewMiHome) unless another maker
// is installed with SetMiHome. The provider alone reads and writes the
// session file, with its pass token sealed; the commands never do.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "provider/provider.h"
#include "worker/hub/config.h"

namespace tavrel::cmd {

// Replaces the provider maker; call before any command runs.
void SetMiHome(worker::MiHomeFactory make);

// -session when given, else session.json in the data directory.
std::filesystem::path SessionPath(const std::string& session_flag, const std::filesystem::path& data);

// A fresh, signed-out provider over the session file.
std::unique_ptr<provider::Provider> NewMiHome(const std::filesystem::path& data,
                                              const std::filesystem::path& session);

// The provider's session keeping; throws when it keeps no session.
provider::SessionKeeper& KeeperOf(provider::Provider& mi);

// Signs in from the saved session. Throws "no session (run "tavrel
// login" first): ..." when there is none, and the provider's error when
// the session is no longer accepted. A session the account service renewed
// is saved again by the provider.
std::unique_ptr<provider::Provider> RestoreMiHome(const std::filesystem::path& data,
                                                  const std::filesystem::path& session);

}  // namespace tavrel::cmd

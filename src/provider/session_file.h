// The saved account session file: {"user_id": ..., "pass_token": ...},
// indented by two blanks, owner-only (folder 0700, file 0600). The console
// and the Mi Home provider read and write the same file.
#pragma once

#include <filesystem>

#include "provider/provider.h"

namespace tavrel::provider {

// Throws when the file is missing, unreadable, not JSON or lacks a user id
// or pass token.
Session LoadSession(const std::filesystem::path& path);

// Creates the folder (0700) when missing and replaces the file atomically.
void SaveSession(const std::filesystem::path& path, const Session& session);

}  // namespace tavrel::provider
